#pragma once
// Test fixture for the autostart step: a home directory, and fake "systemctl" and "crontab"
// programs on a PATH of their own that record their arguments, their standard streams and the
// table they were fed.
//
//   fakeSchedulers fake;
//   fake.systemctl("exit 0", "echo failed; exit 1");
//   auto run = sarnik::support::testing::runProgram(binary, {}, fake.env());
//   EXPECT_EQ(fake.calls(), (std::vector<std::string>{"systemctl --user daemon-reload", ...}));

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/file_helpers.h"
#include "tests/support/run_program.h"

namespace sarnik::autostart::testing {

inline const std::string serviceText =
    "[Unit]\n"
    "Description=Sarnik collection node\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=%h/.local/lib/sarnik/sarnik-node --scheduled-run\n";

inline const std::string timerText =
    "[Unit]\n"
    "Description=Run Sarnik collection node every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=1min\n"
    "OnUnitActiveSec=1min\n"
    "AccuracySec=1s\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// The timer as earlier releases wrote it.
inline const std::string oldTimerText =
    "[Unit]\n"
    "Description=Run Sarnik collection node every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=1min\n"
    "OnUnitActiveSec=1min\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

inline const std::string markerLine = "# Sarnik collection node";

inline std::string entryFor(const std::string& quotedPath) {
  return "* * * * * '" + quotedPath + "' --scheduled-run >/dev/null 2>&1";
}

// Shell snippets for the fake crontab's listing.
inline const std::string listStoredTable =
    "if [ -f \"$log/crontab\" ]; then /bin/cat \"$log/crontab\"; else echo \"no crontab for tester\" >&2; exit 1; fi";
inline const std::string storeTable = "/bin/cat > \"$log/crontab\"";

class fakeSchedulers {
 public:
  fakeSchedulers() {
    home_ = root_.join("home");
    ::mkdir(home_.c_str(), 0700);
    bin_ = root_.join("bin");
    log_ = root_.join("log");
    root_.writeFile("log/calls", "");
    systemctl("exit 0", "exit 0");
    crontab(listStoredTable, storeTable);
  }

  const std::string& home() const { return home_; }
  const std::string& bin() const { return bin_; }
  const support::testing::tempDir& root() const { return root_; }
  std::string homePath(const std::string& rel) const { return home_ + "/" + rel; }
  std::string target() const { return homePath(".local/lib/sarnik/sarnik-node"); }
  std::string unitPath(const std::string& name) const { return homePath(".config/systemd/user/" + name); }

  // Shell code run for "systemctl --user daemon-reload", for the enable command and, for the
  // companion's status and removal, for "is-enabled", "is-active" and "disable".
  void systemctl(const std::string& reload, const std::string& enable, const std::string& isEnabled = "echo enabled",
                 const std::string& disable = "exit 0", const std::string& isActive = "echo active") const {
    root_.writeScript("bin/systemctl", prologue("systemctl") + "case \"$2\" in\n  daemon-reload) " + reload +
                                           " ;;\n  enable) " + enable + " ;;\n  is-enabled) " + isEnabled +
                                           " ;;\n  is-active) " + isActive + " ;;\n  disable) " + disable +
                                           " ;;\nesac\n");
  }
  void removeSystemctl() const { ::unlink((bin_ + "/systemctl").c_str()); }

  // Shell code run for "crontab -l" and "crontab -"; $log is the record directory.
  void crontab(const std::string& list, const std::string& replace) const {
    root_.writeScript("bin/crontab",
                      prologue("crontab") + "case \"$1\" in\n  -l) " + list + " ;;\n  -) " + replace + " ;;\nesac\n");
  }
  void removeCrontab() const { ::unlink((bin_ + "/crontab").c_str()); }

  // The user's crontab as the fake holds it.
  void setTable(const std::string& table) const { root_.writeFile("log/crontab", table); }
  std::string table() const { return support::testing::readFile(log_ + "/crontab"); }
  bool hasTable() const { return support::testing::exists(log_ + "/crontab"); }

  // One line per call: program and arguments.
  std::vector<std::string> calls() const { return lines(log_ + "/calls"); }
  // Where standard input, output and error of the last call with this first argument led.
  std::string streams(const std::string& program, const std::string& firstArg) const {
    std::vector<std::string> l = lines(log_ + "/fds-" + program + firstArg);
    return l.empty() ? "" : l.back();
  }

  std::map<std::string, std::string> env() const { return {{"HOME", home_}, {"PATH", bin_}}; }

 private:
  std::string prologue(const std::string& program) const {
    return "#!/bin/sh\nlog='" + log_ + "'\nprintf '%s\\n' \"" + program + " $*\" >> \"$log/calls\"\n" +
           "printf '%s %s %s\\n' \"$(/bin/readlink /proc/$$/fd/0)\" \"$(/bin/readlink /proc/$$/fd/1)\" "
           "\"$(/bin/readlink /proc/$$/fd/2)\" >> \"$log/fds-" +
           program + "${2:-$1}\"\n";
  }

  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  support::testing::tempDir root_;
  std::string home_, bin_, log_;
};

}  // namespace sarnik::autostart::testing
