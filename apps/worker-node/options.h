#pragma once
// The node's command-line options, defined once for the program, its tests and its fuzz target.
//
//   options opt;
//   flags::flagSet set("sarnik-node");
//   defineOptions(set, opt, {.Server = SARNIK_DEFAULT_SERVER, .Label = hostName()});
//   flags::parseResult r = set.parse(args);   // then read opt.Server, opt.NoUpdate, ...

#include <string>

#include "platform/flags/flags.h"

namespace sarnik {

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

// The defaults that depend on the build and the host.
struct optionDefaults {
  std::string Server;
  std::string Label;
};

// Defines the eight options on set, each writing into its field of opt.
void defineOptions(flags::flagSet& set, options& opt, const optionDefaults& defaults);

}  // namespace sarnik
