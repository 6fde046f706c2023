// Arbitrary argument vectors (the input split at NUL bytes) against the node's option table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apps/worker-node/options.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() || args.empty()) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  sarnik::options opt;
  sarnik::flags::flagSet set("sarnik-node");
  sarnik::defineOptions(set, opt, {.Server = "https://sarnik.example.org", .Label = "host-1"});

  sarnik::flags::parseResult r = set.parse(args);
  switch (r.Outcome) {
    case sarnik::flags::parseOutcome::ok:
    case sarnik::flags::parseOutcome::help:
      check(r.Message.empty());
      break;
    case sarnik::flags::parseOutcome::error:
      check(!r.Message.empty());
      // One line, unless a name written on the command line itself holds a line feed: names
      // and arguments are shown as written.
      if (r.Message.find('\n') != std::string::npos) {
        bool argHasLineFeed = false;
        for (const auto& a : args) argHasLineFeed |= a.find('\n') != std::string::npos;
        check(argHasLineFeed);
      }
      check(startsWith(r.Message, "bad flag syntax: -") || startsWith(r.Message, "flag needs an argument: -") ||
            startsWith(r.Message, "invalid boolean value \"") ||
            startsWith(r.Message, "flag provided but not defined: -"));
      break;
    default:
      check(false);
  }
  // Nothing is parsed when the first argument is not an option.
  if (args[0].size() < 2 || args[0][0] != '-') {
    check(r.Outcome == sarnik::flags::parseOutcome::ok && opt.Server == "https://sarnik.example.org" &&
          opt.Label == "host-1" && !opt.NoUpdate && !opt.Version);
  }
  check(startsWith(set.usage(), "Usage of sarnik-node:\n"));
  return 0;
}
