#pragma once
// The JSON grammar checked byte by byte: exactly one value with white space around it, strings
// of valid UTF-8 without raw control characters, nesting at most maxDepth. Internal to the json
// facility; validate() uses it to explain what the fast parser rejected and to accept what
// that parser refuses beyond the grammar (integers wider than 64 bits, exponents beyond a
// double's range, unpaired surrogate escapes).

#include <string>
#include <string_view>

namespace sarnik::json::detail {

// Empty when the text is one valid JSON value, otherwise the reason ("json: ...").
std::string checkGrammar(std::string_view text);

}  // namespace sarnik::json::detail
