#pragma once
// Starting external programs found on PATH.
//
//   process::options opt;
//   opt.Capture = process::capture::combined;
//   opt.TimeLimit = std::chrono::seconds(5);
//   Result<process::processOutput> out = process::run("git", {"--version"}, opt);
//   if (!out) ...      // "exit status 1", "signal: killed", not found, ...
//   use(out->Output);  // captured bytes
//   use(process::outputOf(out.error()).Output);  // what a program that failed wrote first

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace sarnik::process {

enum class capture {
  none,      // standard output and error go to the null device
  stdoutOnly,  // standard output captured, standard error to the null device
  combined,  // standard output and error captured together, in the order written
  separate,  // standard output into Output, standard error into ErrorOutput
};

struct options {
  std::optional<std::string> Stdin{};  // bytes fed to standard input; null device when absent
  capture Capture = capture::none;
  std::optional<std::chrono::milliseconds> TimeLimit;  // killed and failed after this
  // Killed and failed once a captured stream passes this many bytes; Output (and ErrorOutput)
  // then keep the first MaxOutputBytes, so that a program that prints without end costs no more.
  std::optional<size_t> MaxOutputBytes{};
  // "NAME=value" entries that replace the caller's environment; the caller's when absent.
  std::optional<std::vector<std::string>> Environment{};
  // Nothing of the program outlives run(), for a program that is not trusted yet: its process
  // group is killed when it ends, in every outcome; the program gets SIGKILL when the calling
  // thread ends (PR_SET_PDEATHSIG, with a check that its parent is still the caller); and the
  // calling process is a child subreaper meanwhile, so that a descendant that leaves the group (a
  // setsid daemon) becomes the caller's child once its parent is gone and is killed at the end.
  // Every child of the calling process is killed then: only for a caller that runs no other
  // program meanwhile. Where it falls short, short of a cgroup: when the caller itself is killed
  // while the program runs, what the program started (in its group or not) outlives it.
  bool Contain = false;
};

// What a program wrote: the value of a run that ended well, and part of the payload of a run that
// failed after the start, since a failing program's own words are what explains the failure.
struct processOutput {
  std::string Output;       // what was captured
  std::string ErrorOutput;  // standard error, for capture::separate only
};

// Payload of a program that ran and ended badly: exit status or signal, and what it wrote till then.
struct exitError : ErrorPayload, processOutput {
  int ExitStatus = -1;  // -1 when ended by a signal
  int Signal = 0;
  bool CoreDumped = false;
  bool TimedOut = false;  // killed by run() because TimeLimit passed
  bool OutputTooLarge = false;  // killed by run() because its output passed MaxOutputBytes
  std::string text() const override;  // "exit status 1" / "signal: killed" / "output too large"
};

// What the program of a failed run wrote before it failed, complete up to the failure: found in
// the error's payload (an exitError, or the failed read of its output); empty when the program
// never started.
processOutput outputOf(const Error& err);

// Where name is found on PATH: the first directory holding an executable file of that name; a
// relative directory (the empty entry included) means not found. A name containing "/" is used
// as given.
Result<std::string> lookPath(std::string_view name);

// Starts name (looked up with lookPath, or used as given when it contains "/") with args, the
// calling process's environment (or opt.Environment) and working directory, and waits for it. A
// program that ends with a status other than 0, by a signal or at a limit gives an exitError. A
// program that cannot start gives an error such as "fork/exec /path: permission denied" or the
// look-up error. The child runs in a process group of its own, which is killed as a whole when
// TimeLimit passes or its output passes MaxOutputBytes. The time limit holds on kernels without pidfd_open as well (before
// 5.3), where the end of the program is looked for every few milliseconds instead.
// Safe to call from several threads at once.
Result<processOutput> run(std::string_view name, const std::vector<std::string>& args, const options& opt = {});

}  // namespace sarnik::process
