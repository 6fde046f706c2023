// Entry point and run frame of the worker node: options, the autostart decision, the sync
// cycle, and the run's last message and exit status.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/worker-node/autostart/autostart.h"
#include "apps/worker-node/collection/collection.h"
#include "apps/worker-node/contact/session.h"
#include "apps/worker-node/inventory/inventory.h"
#include "apps/worker-node/messages.h"
#include "apps/worker-node/options.h"
#include "apps/worker-node/run_log.h"
#include "apps/worker-node/server/api_request.h"
#include "apps/worker-node/server/credentials.h"
#include "apps/worker-node/sync.h"
#include "apps/worker-node/update/update.h"
#include "apps/worker-node/version.h"
#include "platform/flags/flags.h"
#include "platform/text/text.h"

namespace sarnik {
namespace {

// Any user of the machine can read a process's arguments (ps, /proc/PID/cmdline). The code's
// bytes are overwritten in the argument memory itself, which is what those show, so that the
// code is visible only between the start and the parsing of the options.
void blankInArguments(char** argv, const std::vector<flags::valuePlace>& places, std::string_view name) {
  for (const flags::valuePlace& place : places) {
    if (place.Name != name) continue;
    char* value = argv[place.Arg + 1] + place.Offset;
    std::memset(value, 0, std::strlen(value));
  }
}

// A standard descriptor that the caller left closed would be taken by the next file or socket the
// node opens, and the run's messages would be written into that (a connection of libcurl's, the
// credential file's temporary file). /dev/null takes each closed one's place first; where there is
// none (an empty root), the run goes on as it was started.
void fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// Buffers of megabytes (a source page, its records, the upload built from them) come from the
// heap and stay there when freed, so that the next one reuses pages already touched instead of
// faulting in fresh ones, which costs more than the copying itself. A run is short; what it
// held goes back at exit.
//
// One heap for all threads: glibc gives each new thread a heap of its own, and reserves 64 MiB of
// address space for each, which under a limit of a few hundred MiB left the collection slots too
// little to read a claim or send a report. The slots spend their time on the network and on
// large buffers, not on the allocator's lock.
void keepLargeBuffersInTheHeap() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most glibc accepts
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  ::mallopt(M_ARENA_MAX, 1);
}

int run(int argc, char** argv) {
  keepLargeBuffersInTheHeap();
  fillClosedStandardDescriptors();
  // A closed or unread standard output must not end the run between a request and the saving of
  // its result; a message that cannot be written is dropped instead.
  ::signal(SIGPIPE, SIG_IGN);

  options opt;
  flags::flagSet set(argc > 0 ? argv[0] : "sarnik-node");
  defineOptions(set, opt, {.Server = SARNIK_DEFAULT_SERVER, .Label = hostName()});

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags::parseResult parsed = set.parse(args);
  blankInArguments(argv, parsed.TextValues, "enrollment-code");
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
      say(standardError, {"Automatic startup setup skipped:", err.shown()});
    } else {
      say(standardOutput, {"Automatic startup enabled"});
    }
  }

  if (Result<std::string> log = runLogPath()) startRunLog(*log);

  if (opt.ScheduledRun) {
    if (Error err = upgradeTimerOfEarlierRelease()) say(standardError, {"Timer update incomplete:", err.shown()});
  }

  Error err;
  syncReport report;
  std::optional<contactSession> contact;
  Result<std::string> path = credentialPath(opt.CredentialFile);
  if (!path) {
    err = path.error();
  } else {
    if (opt.NoUpdate) setVersionString("dev");
    // systemd sets INVOCATION_ID for every unit it starts; a scheduled run without it came from cron.
    contact.emplace(*path, contactRun{.Scheduled = opt.ScheduledRun,
                                      .CronStarted = opt.ScheduledRun && std::getenv("INVOCATION_ID") == nullptr,
                                      .HostName = hostName(),
                                      .UserID = ::getuid()});
    syncSteps steps;
    steps.beforeContact = [&](const credentials& creds) { return contact->beforeContact(creds); };
    steps.checkForUpdate = [&](const std::string& baseURL) -> Result<bool> {
      Result<bool> installed = checkForUpdate(baseURL, contact->updateRules());
      if (!installed) contact->updateFailed(installed.error());
      return installed;
    };
    steps.processCollectionTasks = [](int64_t parallelism, credentials creds) {
      processCollectionTasks(parallelism, std::move(creds));
    };
    steps.stopWhenUnreachable = opt.ScheduledRun;
    err = syncNode(*path, opt.Server, opt.Label, std::string(text::trimSpace(opt.EnrollmentCode)), steps, &report);
  }

  int status = 0;
  runOutcome outcome = report.Paused ? runOutcome::paused : runOutcome::ok;
  std::string printed;
  if (!err) {
    // the run ended without error
  } else if (const apiError* api = err.find<apiError>(); api != nullptr && api->Status == 403) {
    say(standardOutput, {"Upload paused by administrator"});
    outcome = runOutcome::paused;
  } else {
    printed = "Sarnik node error: " + err.shown();
    say(standardError, {printed});
    outcome = runOutcome::failed;
    status = 1;
  }
  // Last in the run: the record of it.
  if (contact) contact->finish(err, report, outcome, printed);
  return status;
}

}  // namespace
}  // namespace sarnik

int main(int argc, char** argv) { return sarnik::run(argc, argv); }
