/*
 * Keeps a name-sorted list of options, each bound to a caller's variable that takes its default
 * when the option is defined. parse walks the arguments from the front and writes each value
 * straight through the stored pointer, so targets must stay alive until parsing ends. It returns
 * an outcome, the remaining arguments and the positions of text values. usage renders the same
 * sorted list.
 */
#include "platform/flags/flags.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/text/text.h"

namespace sarnik::flags {

flagSet::flagSet(std::string programName) : program_(std::move(programName)) {}

void flagSet::text(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  option o;
  o.Name = std::move(name);
  o.Help = std::move(help);
  o.Default = std::move(def);
  o.Text = target;
  define(std::move(o));
}

void flagSet::toggle(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  option o;
  o.Name = std::move(name);
  o.Help = std::move(help);
  // An off switch has an empty default, so usage prints no "(default ...)" for it.
  o.Default = def ? "true" : "";
  o.IsSwitch = true;
  o.Switch = target;
  define(std::move(o));
}

void flagSet::define(option o) {
  // Kept in name order, which is the order of the usage text; a later definition replaces one
  // of the same name.
  auto it = std::lower_bound(options_.begin(), options_.end(), o.Name,
                             [](const option& a, const std::string& n) { return a.Name < n; });
  if (it != options_.end() && it->Name == o.Name) {
    *it = std::move(o);
  } else {
    options_.insert(it, std::move(o));
  }
}

namespace {

parseResult failure(std::string message) { return {parseOutcome::error, std::move(message)}; }

// Only these spellings count; "yes", "on" or an empty value give nullopt, which parse turns into
// an error.
std::optional<bool> parseSwitchValue(std::string_view v) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == off) return false;
  }
  return std::nullopt;
}

}  // namespace

parseResult flagSet::parse(const std::vector<std::string>& args) {
  parseResult result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options end at the first argument that is not one; "-" alone is not an option.
    if (arg.size() < 2 || arg[0] != '-') {
      // The non-option argument itself opens Rest.
      result.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        result.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);

    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(options_.begin(), options_.end(), [&](const option& o) { return o.Name == name; });
    if (it == options_.end()) {
      // "help" and "h" give the help outcome only when the caller has not defined options with
      // those names.
      if (name == "help" || name == "h") return {parseOutcome::help, ""};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (it->IsSwitch) {
      // A switch never takes the next argument as its value.
      if (!value) {
        *it->Switch = true;
        continue;
      }
      std::optional<bool> on = parseSwitchValue(*value);
      if (!on) {
        return failure("invalid boolean value " + sarnik::text::quote(*value) + " for -" + std::string(name) +
                       ": parse error");
      }
      *it->Switch = *on;
      continue;
    }
    valuePlace place{it->Name, i, 0};
    if (value) {
      // For "--code=abc": 2 dashes + 4 name bytes + 1 for "=" give 7, and args[0] from byte 7 is
      // "abc".
      place.Offset = dashes + name.size() + 1;
    } else {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken verbatim even when it starts with '-', so "-label -code" sets
      // label to "-code".
      value = args[++i];
      place.Arg = i;
    }
    *it->Text = std::string(*value);
    result.TextValues.push_back(std::move(place));
  }
  return result;
}

std::string flagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const option& o : options_) {
    out += "  -" + o.Name;
    if (!o.IsSwitch) out += " string";
    out += "\n    \t" + o.Help;
    if (!o.Default.empty()) {
      // Text defaults are quoted and switch defaults printed bare, e.g. "(default true)".
      out += " (default " + (o.IsSwitch ? o.Default : sarnik::text::quote(o.Default)) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace sarnik::flags
