// The fast parser of each thread, allocated once for the largest piece. It needs several times
// the text it holds (structural indexes, its tape, a copy of every string), which is why it is
// given pieces and not whole documents.

#include "platform/json/internal/pieces.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/internal/compact.h"
#include "platform/json/internal/grammar.h"
#include "platform/json/types.h"

namespace sarnik::json::detail {
namespace {

// The fast parser's own depth limit leaves room for the levels above a piece.
static_assert(pieceDepth < maxDepth);
constexpr size_t parserDepth = maxDepth - pieceDepth - 1;

// The fast parser of a thread, allocated once for the largest piece.
class pieceTaker {
 public:
  // The first refusal ends the walk's use of the fast parser: the walk then checks the rest.
  simdjson::error_code Refusal = simdjson::SUCCESS;

  // An array or object taken whole at the given depth of the walk: one past its end when the
  // fast parser accepted it, nullptr when it is left to the walk (too large, too deep, refused).
  const unsigned char* take(const unsigned char* p, const unsigned char* end, size_t depth) {
    if (Refusal != simdjson::SUCCESS || depth > pieceDepth) return nullptr;
    const auto* text = reinterpret_cast<const char*>(p);
    const auto* textEnd = reinterpret_cast<const char*>(end);
    // One byte more than a piece may hold tells an array or object too large to take.
    const size_t window = std::min<size_t>(static_cast<size_t>(end - p), pieceBytes + 1);
    const char* after = containerEnd(text, text + window);
    const auto size = static_cast<size_t>(after - text);
    if (size > pieceBytes || !closes(text[0], after[-1]) || !ready()) return nullptr;
    // The parser reads SIMDJSON_PADDING bytes past a piece; near the text's end it reads a copy.
    const char* input = text;
    if (static_cast<size_t>(textEnd - after) < simdjson::SIMDJSON_PADDING) {
      std::memcpy(copy_.get(), text, size);
      std::memset(copy_.get() + size, 0, simdjson::SIMDJSON_PADDING);
      input = copy_.get();
    }
    Refusal = Parser.parse(input, size, false).error();
    return Refusal == simdjson::SUCCESS ? p + size : nullptr;
  }

  // Whether a compacted piece, with room for the parser's reads after it, is valid. A refusal
  // here is no verdict on the document: the walk sees the piece's own text again.
  bool accepts(std::string_view piece) {
    if (piece.size() > pieceBytes || !ready()) return false;
    return Parser.parse(piece.data(), piece.size(), false).error() == simdjson::SUCCESS;
  }

 private:
  bool ready() {
    if (!ready_) {
      if ((Refusal = Parser.allocate(pieceBytes, parserDepth)) != simdjson::SUCCESS) return false;
      copy_ = std::make_unique<char[]>(pieceBytes + simdjson::SIMDJSON_PADDING);
      ready_ = true;
    }
    return true;
  }

  // The scan stops at the window's end when the container does not close within it.
  static bool closes(char open, char last) { return (open == '{' && last == '}') || (open == '[' && last == ']'); }

  simdjson::dom::parser Parser;
  std::unique_ptr<char[]> copy_;
  bool ready_ = false;
};

pieceTaker& threadPieces() {
  thread_local pieceTaker pieces;
  return pieces;
}

}  // namespace

void startPieces() { threadPieces().Refusal = simdjson::SUCCESS; }

const unsigned char* takePiece(const unsigned char* p, const unsigned char* end, size_t depth) {
  return threadPieces().take(p, end, depth);
}

Error pieceRefusal() {
  const simdjson::error_code refusal = threadPieces().Refusal;
  // Valid by the grammar but beyond what the fast parser represents, or deeper than a piece may be.
  if (refusal == simdjson::SUCCESS || refusal == simdjson::NUMBER_ERROR || refusal == simdjson::STRING_ERROR ||
      refusal == simdjson::DEPTH_ERROR) {
    return {};
  }
  return syntaxFault(std::string("json: ") + simdjson::error_message(refusal));
}

static_assert(piecePadding == simdjson::SIMDJSON_PADDING);

bool compactedPieceValid(compactBuffer& buf) {
  (void)buf.room(piecePadding);
  return threadPieces().accepts(buf.text());
}

bool pieceValid(std::string_view text) { return threadPieces().accepts(text); }


}  // namespace sarnik::json::detail
