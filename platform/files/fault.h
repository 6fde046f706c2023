#pragma once
// The test hook of the files facility (see setFaultForTesting in files.h).

#include <string>
#include <string_view>

namespace sarnik::files::detail {

// The errno the hook asks for, or 0 (always 0 without a hook).
int injectedFault(std::string_view op, const std::string& path);

}  // namespace sarnik::files::detail
