#include "apps/worker-node/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarnik {
namespace {

using flags::parseOutcome;
using flags::parseResult;

// The program's option table with fixed defaults for the build and the host.
struct nodeOptions : options {
  flags::flagSet Set{"sarnik-node"};
  nodeOptions() { defineOptions(Set, *this, {.Server = "https://sarnik.example.org", .Label = "host-1"}); }
};

TEST(Usage, NodeOptionsByteForByte) {
  nodeOptions o;
  EXPECT_EQ(o.Set.usage(),
            "Usage of sarnik-node:\n"
            "  -credential-file string\n"
            "    \tcredential file path\n"
            "  -enrollment-code string\n"
            "    \tpermanent enrollment code\n"
            "  -label string\n"
            "    \tnode label (default \"host-1\")\n"
            "  -no-autostart\n"
            "    \tdisable automatic startup installation\n"
            "  -no-update\n"
            "    \tdisable automatic updates\n"
            "  -scheduled-run\n"
            "    \trun from the installed scheduler\n"
            "  -server string\n"
            "    \tSarnik server URL (default \"https://sarnik.example.org\")\n"
            "  -version\n"
            "    \tshow version\n");
}

TEST(Parse, Rules) {
  // Expected values after parsing; members left alone keep the defaults.
  struct want {
    std::string server = "https://sarnik.example.org", label = "host-1", code, cred;
    bool noUpdate = false, noAutostart = false, scheduled = false, version = false;
  };
  struct row {
    std::vector<std::string> args;
    parseOutcome outcome;
    std::string message;
    want w;
  };
  auto with = [](auto set) {
    want w;
    set(w);
    return w;
  };
  const row rows[] = {
      {{}, parseOutcome::ok, "", {}},
      // one or two dashes, "=" or the next argument
      {{"-version"}, parseOutcome::ok, "", with([](want& w) { w.version = true; })},
      {{"--scheduled-run"}, parseOutcome::ok, "", with([](want& w) { w.scheduled = true; })},
      {{"-server=http://a", "--label", "L"}, parseOutcome::ok, "",
       with([](want& w) { w.server = "http://a"; w.label = "L"; })},
      {{"--server=a=b"}, parseOutcome::ok, "", with([](want& w) { w.server = "a=b"; })},
      // the next argument is the value whatever it is, empty included
      {{"-label", "-version"}, parseOutcome::ok, "", with([](want& w) { w.label = "-version"; })},
      {{"-label", "--"}, parseOutcome::ok, "", with([](want& w) { w.label = "--"; })},
      {{"-label", "", "-no-update"}, parseOutcome::ok, "", with([](want& w) { w.label = ""; w.noUpdate = true; })},
      {{"-label="}, parseOutcome::ok, "", with([](want& w) { w.label = ""; })},
      {{"-enrollment-code", " code "}, parseOutcome::ok, "", with([](want& w) { w.code = " code "; })},
      // last one wins
      {{"-label=a", "-label", "b", "-no-update", "-no-update=false"}, parseOutcome::ok, "",
       with([](want& w) { w.label = "b"; })},
      // switch values
      {{"-no-update=1", "-no-autostart=t", "-scheduled-run=T", "-version=TRUE"}, parseOutcome::ok, "",
       with([](want& w) { w.noUpdate = w.noAutostart = w.scheduled = w.version = true; })},
      {{"-no-update=true", "-no-autostart=True"}, parseOutcome::ok, "",
       with([](want& w) { w.noUpdate = w.noAutostart = true; })},
      {{"-no-update", "-no-autostart", "-scheduled-run", "-version", "-no-update=0", "-no-autostart=f",
        "-scheduled-run=F", "-version=FALSE"},
       parseOutcome::ok, "", {}},
      {{"-no-update", "-no-autostart", "-no-update=false", "-no-autostart=False"}, parseOutcome::ok, "", {}},
      {{"-no-update=yes"}, parseOutcome::error, R"(invalid boolean value "yes" for -no-update: parse error)", {}},
      {{"--version="}, parseOutcome::error, R"(invalid boolean value "" for -version: parse error)", {}},
      {{"-version=tRuE"}, parseOutcome::error, R"(invalid boolean value "tRuE" for -version: parse error)", {}},
      {{"-version=a\"\n"}, parseOutcome::error, R"(invalid boolean value "a\"\n" for -version: parse error)", {}},
      // a switch never takes the next argument: "false" ends the options
      {{"-no-update", "false", "-version"}, parseOutcome::ok, "", with([](want& w) { w.noUpdate = true; })},
      // the first non-option, "-" alone, and "--" (consumed) end the options silently
      {{"run", "-no-update"}, parseOutcome::ok, "", {}},
      {{"-", "-no-update"}, parseOutcome::ok, "", {}},
      {{"--", "-no-update"}, parseOutcome::ok, "", {}},
      {{"-version", "--", "-x"}, parseOutcome::ok, "", with([](want& w) { w.version = true; })},
      {{"-version", "x", "-bogus", "-label"}, parseOutcome::ok, "", with([](want& w) { w.version = true; })},
      // bad syntax: the whole argument is shown
      {{"---version"}, parseOutcome::error, "bad flag syntax: ---version", {}},
      {{"-=x"}, parseOutcome::error, "bad flag syntax: -=x", {}},
      {{"--=x"}, parseOutcome::error, "bad flag syntax: --=x", {}},
      {{"-="}, parseOutcome::error, "bad flag syntax: -=", {}},
      // missing value
      {{"-server"}, parseOutcome::error, "flag needs an argument: -server", {}},
      {{"-no-update", "--credential-file"}, parseOutcome::error, "flag needs an argument: -credential-file",
       with([](want& w) { w.noUpdate = true; })},
      // undefined names, shown without dashes and value
      {{"-x"}, parseOutcome::error, "flag provided but not defined: -x", {}},
      {{"--nope=1"}, parseOutcome::error, "flag provided but not defined: -nope", {}},
      {{"-Version"}, parseOutcome::error, "flag provided but not defined: -Version", {}},
      {{"-x", "-y"}, parseOutcome::error, "flag provided but not defined: -x", {}},
      {{"-x="}, parseOutcome::error, "flag provided but not defined: -x", {}},
      // help
      {{"-h"}, parseOutcome::help, "", {}},
      {{"--help"}, parseOutcome::help, "", {}},
      {{"-help=1"}, parseOutcome::help, "", {}},
      {{"-version", "-h", "-x"}, parseOutcome::help, "", with([](want& w) { w.version = true; })},
      {{"-x", "-h"}, parseOutcome::error, "flag provided but not defined: -x", {}},
      {{"-H"}, parseOutcome::error, "flag provided but not defined: -H", {}},
  };
  for (const auto& r : rows) {
    nodeOptions o;
    std::string shown;
    for (const auto& a : r.args) shown += "[" + a + "]";
    parseResult res = o.Set.parse(r.args);
    EXPECT_EQ(res.Outcome, r.outcome) << shown;
    EXPECT_EQ(res.Message, r.message) << shown;
    EXPECT_EQ(o.Server, r.w.server) << shown;
    EXPECT_EQ(o.Label, r.w.label) << shown;
    EXPECT_EQ(o.EnrollmentCode, r.w.code) << shown;
    EXPECT_EQ(o.CredentialFile, r.w.cred) << shown;
    EXPECT_EQ(o.NoUpdate, r.w.noUpdate) << shown;
    EXPECT_EQ(o.NoAutostart, r.w.noAutostart) << shown;
    EXPECT_EQ(o.ScheduledRun, r.w.scheduled) << shown;
    EXPECT_EQ(o.Version, r.w.version) << shown;
  }
}

}  // namespace
}  // namespace sarnik
