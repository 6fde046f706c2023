// Whole-document validation. The grammar walk takes the outer levels of a document, and hands
// every array or object of at most pieceBytes that opens there to the fast parser whole, so that
// a page of many megabytes costs what one record costs. Pieces the decoder already proved valid
// through their compacted text are passed over. Once the fast parser refuses a piece, the walk
// goes on byte by byte and gives the verdict and its exact reason.

#include <string_view>
#include <vector>

#include "platform/json/internal/grammar.h"
#include "platform/json/internal/pieces.h"
#include "platform/json/internal/validate.h"
#include "platform/json/json.h"

namespace sarnik::json {
namespace {

Error verdict(std::string_view text, const std::vector<detail::provenPiece>* proven) {
  detail::startPieces();
  // After a refusal the walk goes on byte by byte, so its verdict is the grammar's.
  if (Error err = detail::checkGrammar(text, proven, true)) return err;
  return detail::pieceRefusal();
}

}  // namespace

namespace detail {

Error validate(std::string_view text, const std::vector<provenPiece>& proven) {
  return verdict(text, &proven);
}

}  // namespace detail

Error validate(std::string_view text) { return verdict(text, nullptr); }

}  // namespace sarnik::json
