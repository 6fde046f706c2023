// sarnik-nodectl: shows what the worker node is doing for this user, and removes it again.
// Options are read after the command, in the node's syntax and with its messages.

#include <signal.h>

#include <ctime>
#include <string>
#include <vector>

#include "apps/nodectl/nodectl.h"
#include "apps/worker-node/messages.h"
#include "platform/flags/flags.h"

namespace sarnik::nodectl {
namespace {

// The commands, then the options of both as the parser lists them.
std::string usage(const std::string& program) {
  bool purge = false, json = false;
  std::string credentialFile, output;
  flags::flagSet all(program);
  all.text("credential-file", &credentialFile, "", "credential file path");
  all.toggle("json", &json, false, "status: one JSON object");
  all.text("output", &output, "", "metrics: write this file in one step instead of standard output");
  all.toggle("purge", &purge, false, "uninstall: also remove the credential file, its state and the log");
  const std::string options = all.usage();
  return options.substr(0, options.find('\n') + 1) +
         "  " + program + " status [-json] [-credential-file path]\n"
         "    \tshow the enrolled node, its schedule, installed copy, last runs and health\n"
         "  " + program + " metrics [-output file] [-credential-file path]\n"
         "    \tthe same facts in the Prometheus text format\n"
         "  " + program + " uninstall [-purge] [-credential-file path]\n"
         "    \tremove the schedule and the installed copy\n" +
         options.substr(options.find('\n') + 1);
}

int usageError(const std::string& program, const std::string& message) {
  say(standardError, {message});
  writeAllTo(standardError, usage(program));
  return 2;
}

int run(int argc, char** argv) {
  // An unread standard output must not stop an uninstall half way.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 ? argv[0] : "sarnik-nodectl";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return usageError(program, "no command given");
  const std::string& command = args[0];
  if (command == "-h" || command == "-help" || command == "--h" || command == "--help") {
    writeAllTo(standardError, usage(program));
    return 0;
  }
  if (command != "status" && command != "metrics" && command != "uninstall") {
    return usageError(program, "unknown command: " + command);
  }

  std::string credentialFile, output;
  bool purge = false, json = false;
  flags::flagSet set(program);
  set.text("credential-file", &credentialFile, "", "credential file path");
  if (command == "status") set.toggle("json", &json, false, "one JSON object");
  if (command == "metrics") set.text("output", &output, "", "write this file in one step");
  if (command == "uninstall") set.toggle("purge", &purge, false, "also remove the credential file, its state and the log");
  const flags::parseResult parsed = set.parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (parsed.Outcome == flags::parseOutcome::help) {
    writeAllTo(standardError, usage(program));
    return 0;
  }
  if (parsed.Outcome == flags::parseOutcome::error) return usageError(program, parsed.Message);
  // The commands take no words after their options: a stray one is most likely a mistyped option.
  if (!parsed.Rest.empty()) return usageError(program, "unexpected argument: " + parsed.Rest.front());

  Result<nodePlaces> places = findPlaces(credentialFile);
  if (!places) {
    say(standardError, {"sarnik-nodectl:", places.error().shown()});
    return 1;
  }
  const auto now = static_cast<int64_t>(std::time(nullptr));
  if (command == "status") return showStatus(*places, now, json ? statusFormat::json : statusFormat::text);
  if (command == "metrics") return showMetrics(*places, now, output);
  return uninstall(*places, purge);
}

}  // namespace
}  // namespace sarnik::nodectl

int main(int argc, char** argv) { return sarnik::nodectl::run(argc, argv); }
