// Lexical path operations: nothing here touches the file system.
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace sarnik::files {

// Splits on '/', drops empty and "." elements, and lets ".." pop the previous element. For
// example, "a/b/../../../c" pushes a and b, pops both, then keeps ".." because nothing is left to
// pop, and ends as "../c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingDots = 0;  // ".." elements kept at the front of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was kept at the front is never popped by a later "..", so "../.." keeps both
      // elements.
      if (parts.size() > leadingDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leadingDots;
      }
      // ".." above the root stays at the root.
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and becomes ".".
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Cleaning lets a later part climb over an earlier one, so {"/a/b", "../c"} gives "/a/c". When
  // every part is empty the result is "", not ".".
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" and "a/b//c" give "a/b". A path without a slash,
  // including "", gives ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace sarnik::files
