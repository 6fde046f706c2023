#pragma once
// The command-line option parser: one or two dashes, "=" forms, switches, "--".
//
//   flags::flagSet set("sarnik-node");
//   set.text("server", &server, "https://example.org", "Sarnik server URL");
//   set.toggle("version", &version, false, "show version");
//   flags::parseResult r = set.parse(args);   // args without the program name
//   if (r.Outcome == flags::parseOutcome::error) { write r.Message + "\n" + set.usage(); exit 2 }

#include <cstddef>
#include <string>
#include <vector>

namespace sarnik::flags {

enum class parseOutcome { ok, help, error };

// Where a text option's value was read: args[Arg] from byte Offset to its end (0 for a value
// given as the next argument, past the "=" for one given in the same argument).
struct valuePlace {
  std::string Name;
  size_t Arg = 0;
  size_t Offset = 0;
};

struct parseResult {
  parseOutcome Outcome = parseOutcome::ok;
  std::string Message;  // the error line without line feed, for parseOutcome::error
  std::vector<valuePlace> TextValues{};  // in argument order; lets a caller blank a secret there
  std::vector<std::string> Rest{};  // the arguments after the options ("--" not included)
};

class flagSet {
 public:
  explicit flagSet(std::string programName);

  // Define options; the target receives the default now and the parsed value later.
  void text(std::string name, std::string* target, std::string def, std::string help);
  void toggle(std::string name, bool* target, bool def, std::string help);

  // Reads options from the front of args; the first non-option, or "--", ends them and the rest
  // is ignored. Targets already set stay set when an error is returned.
  parseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and two lines per option in name order, ending with a line feed.
  std::string usage() const;

 private:
  struct option {
    std::string Name;
    std::string Help;
    std::string Default;
    bool IsSwitch = false;
    std::string* Text = nullptr;
    bool* Switch = nullptr;
  };
  void define(option o);
  std::string program_;
  std::vector<option> options_;  // sorted by name
};

}  // namespace sarnik::flags
