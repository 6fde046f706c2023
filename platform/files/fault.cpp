// The test hook that lets tests fail chosen file-system calls, such as one rename of several.
#include <functional>
#include <utility>

#include "platform/files/fault.h"
#include "platform/files/files.h"

namespace sarnik::files {
namespace {
std::function<int(std::string_view, const std::string&)>& hook() {
  static std::function<int(std::string_view, const std::string&)> h;
  return h;
}
}  // namespace

void setFaultForTesting(std::function<int(std::string_view op, const std::string& path)> h) { hook() = std::move(h); }

namespace detail {
int injectedFault(std::string_view op, const std::string& path) { return hook() ? hook()(op, path) : 0; }
}  // namespace detail

}  // namespace sarnik::files
