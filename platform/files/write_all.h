#pragma once
// Writing a whole buffer to a descriptor. Internal to the files facility.
//
//   if (int err = detail::writeAll(fd, data)) return errorFromErrno("write", path, err);

#include <string_view>

namespace sarnik::files::detail {

// Writes all of data, resuming after short writes and interruptions; 0, or errno on failure.
int writeAll(int fd, std::string_view data);

}  // namespace sarnik::files::detail
