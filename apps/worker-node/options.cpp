#include "apps/worker-node/options.h"

namespace sarnik {

void defineOptions(flags::flagSet& set, options& opt, const optionDefaults& defaults) {
  set.text("server", &opt.Server, defaults.Server, "Sarnik server URL");
  set.text("label", &opt.Label, defaults.Label, "node label");
  set.text("enrollment-code", &opt.EnrollmentCode, "", "permanent enrollment code");
  set.text("credential-file", &opt.CredentialFile, "", "credential file path");
  set.toggle("no-update", &opt.NoUpdate, false, "disable automatic updates");
  set.toggle("no-autostart", &opt.NoAutostart, false, "disable automatic startup installation");
  set.toggle("scheduled-run", &opt.ScheduledRun, false, "run from the installed scheduler");
  set.toggle("version", &opt.Version, false, "show version");
}

}  // namespace sarnik
