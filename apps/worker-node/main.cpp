// Entry point and run frame of the worker node: options, the autostart decision, the sync
// cycle, and the run's last message and exit status.

#include <string>
#include <vector>

#include "apps/worker-node/autostart/autostart.h"
#include "apps/worker-node/inventory/inventory.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/credentials.h"
#include "apps/worker-node/sync.h"
#include "apps/worker-node/version.h"
#include "platform/flags/flags.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

struct options {
  std::string Server;
  std::string Label;
  std::string EnrollmentCode;
  std::string CredentialFile;
  bool NoUpdate = false;
  bool NoAutostart = false;
  bool ScheduledRun = false;
  bool Version = false;
};

int run(int argc, char** argv) {
  options opt;
  flags::flagSet set(argc > 0 ? argv[0] : "sarnik-node");
  set.text("server", &opt.Server, SARNIK_DEFAULT_SERVER, "Sarnik server URL");
  set.text("label", &opt.Label, hostName(), "node label");
  set.text("enrollment-code", &opt.EnrollmentCode, "", "permanent enrollment code");
  set.text("credential-file", &opt.CredentialFile, "", "credential file path");
  set.toggle("no-update", &opt.NoUpdate, false, "disable automatic updates");
  set.toggle("no-autostart", &opt.NoAutostart, false, "disable automatic startup installation");
  set.toggle("scheduled-run", &opt.ScheduledRun, false, "run from the installed scheduler");
  set.toggle("version", &opt.Version, false, "show version");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags::parseResult parsed = set.parse(args);
  if (parsed.Outcome == flags::parseOutcome::help) {
    writeAllTo(standardError, set.usage());
    return 0;
  }
  if (parsed.Outcome == flags::parseOutcome::error) {
    say(standardError, {parsed.Message});
    writeAllTo(standardError, set.usage());
    return 2;
  }

  if (opt.Version) {
    say(standardOutput, {versionString()});
    return 0;
  }

  if (!opt.NoAutostart && !opt.ScheduledRun && versionString() != "dev") {
    if (Error err = ensureAutostart()) {
      say(standardError, {"Automatic startup setup skipped:", err.text()});
    } else {
      say(standardOutput, {"Automatic startup enabled"});
    }
  }

  Error err;
  Result<std::string> path = credentialPath(opt.CredentialFile);
  if (!path) {
    err = path.error();
  } else {
    if (opt.NoUpdate) setVersionString("dev");
    err = syncNode(*path, opt.Server, opt.Label, std::string(text::trimSpace(opt.EnrollmentCode)));
  }

  if (!err) return 0;
  if (const apiError* api = err.find<apiError>(); api != nullptr && api->Status == 403) {
    say(standardOutput, {"Upload paused by administrator"});
    return 0;
  }
  say(standardError, {"Sarnik node error:", err.text()});
  return 1;
}

}  // namespace
}  // namespace sarnik

int main(int argc, char** argv) { return sarnik::run(argc, argv); }
