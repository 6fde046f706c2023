#pragma once
// The JSON grammar checked byte by byte: exactly one value with white space around it, strings
// of valid UTF-8 without raw control characters, nesting at most maxDepth. Internal to the json
// facility; validation uses it to explain what the fast parser rejected and to accept what
// that parser refuses beyond the grammar (integers wider than 64 bits, exponents beyond a
// double's range, unpaired surrogate escapes).
//
//   if (Error err = detail::checkGrammar(text)) ...   // a syntaxError with the reason

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/internal/pieces.h"

namespace sarnik::json::detail {

// A syntaxError ("json: ... at offset N") when the text is not one valid JSON value.
Error checkGrammar(std::string_view text);
// The same walk, passing over the proven pieces (in document order, or nullptr) and, when
// takePieces is set, handing the arrays and objects it may to this thread's fast parser.
Error checkGrammar(std::string_view text, const std::vector<provenPiece>* proven, bool takePieces);

// The reader's syntax error with the given text.
Error syntaxFault(std::string message);

}  // namespace sarnik::json::detail
