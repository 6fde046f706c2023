// Whole-document validation. The grammar walk takes the outer levels of a document, and hands
// every array or object of at most pieceBytes that opens there to the fast parser whole. The
// fast parser needs several times the text it holds (structural indexes, its tape, a copy of
// every string), so this way its memory follows the piece, not the document: a page of many
// megabytes costs what one record costs. Pieces the decoder already proved valid through their
// compacted text are passed over. Once the fast parser refuses a piece, the walk goes on byte
// by byte and gives the verdict and its exact reason.

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/compact.h"
#include "platform/json/grammar.h"
#include "platform/json/json.h"
#include "platform/json/pieces.h"

namespace sarnik::json {
namespace {

using detail::pieceBytes;
using detail::pieceDepth;

std::string describeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  constexpr char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 0xF];
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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
    const char* after = detail::containerEnd(text, text + window);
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

class grammarCheck {
 public:
  explicit grammarCheck(std::string_view text, pieceTaker* pieces = nullptr,
                        const std::vector<detail::provenPiece>* proven = nullptr)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        pieces_(pieces) {
    if (proven != nullptr) {
      proven_ = proven->data();
      provenEnd_ = proven_ + proven->size();
    }
  }

  std::string run() {
    // Containers open at this point, innermost last: '{' or '['.
    std::vector<char> open;
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p_ == end_) return eof();
      const unsigned char* taken = nullptr;
      if (*p_ == '{' || *p_ == '[') {
        taken = provenAt(open.size());
        if (taken == nullptr && pieces_ != nullptr) taken = pieces_->take(p_, end_, open.size());
      }
      if (taken != nullptr) {
        p_ = taken;
      } else switch (*p_) {
        case '{':
          if (open.size() == maxDepth) return fail(tooDeep());
          open.push_back('{');
          ++p_;
          skipSpace();
          if (p_ < end_ && *p_ == '}') {
            open.pop_back();
            ++p_;
            break;
          }
          if (auto err = memberName(); !err.empty()) return err;
          continue;
        case '[':
          if (open.size() == maxDepth) return fail(tooDeep());
          open.push_back('[');
          ++p_;
          skipSpace();
          if (p_ < end_ && *p_ == ']') {
            open.pop_back();
            ++p_;
            break;
          }
          continue;
        case '"':
          if (auto err = string(); !err.empty()) return err;
          break;
        case 't':
          if (auto err = literal("true"); !err.empty()) return err;
          break;
        case 'f':
          if (auto err = literal("false"); !err.empty()) return err;
          break;
        case 'n':
          if (auto err = literal("null"); !err.empty()) return err;
          break;
        default:
          if (auto err = number(); !err.empty()) return err;
          break;
      }
      // A value ended: close containers or find the next member or element.
      for (;;) {
        skipSpace();
        if (open.empty()) {
          if (p_ != end_) return fail("invalid " + describeByte(*p_) + " after top-level value");
          return {};
        }
        if (p_ == end_) return eof();
        const char close = open.back() == '{' ? '}' : ']';
        if (*p_ == close) {
          open.pop_back();
          ++p_;
          continue;
        }
        if (*p_ != ',') {
          return fail("invalid " + describeByte(*p_) + " after " +
                      (close == '}' ? "object member" : "array element"));
        }
        ++p_;
        if (close == '}') {
          skipSpace();
          if (auto err = memberName(); !err.empty()) return err;
        }
        break;
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  std::string fail(const std::string& what) const {
    return "json: " + what + " at offset " + std::to_string(p_ - begin_);
  }
  static std::string eof() { return "json: unexpected end of JSON input"; }
  static std::string tooDeep() { return "exceeded max depth of " + std::to_string(maxDepth); }

  // A member's name and its colon; the cursor is left before the value.
  std::string memberName() {
    if (p_ == end_) return eof();
    if (*p_ != '"') return fail("invalid " + describeByte(*p_) + " looking for a member name");
    if (auto err = string(); !err.empty()) return err;
    skipSpace();
    if (p_ == end_) return eof();
    if (*p_ != ':') return fail("invalid " + describeByte(*p_) + " after a member name");
    ++p_;
    return {};
  }

  std::string literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return eof();
      if (*p_ != static_cast<unsigned char>(c)) {
        return fail("invalid " + describeByte(*p_) + " in literal " + std::string(word));
      }
      ++p_;
    }
    return {};
  }

  std::string digits() {
    if (p_ == end_) return eof();
    if (*p_ < '0' || *p_ > '9') return fail("invalid " + describeByte(*p_) + " in number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return {};
  }

  std::string number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return eof();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      if (auto err = digits(); !err.empty()) return err;
    } else {
      return fail("invalid " + describeByte(*p_) + " looking for beginning of value");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (auto err = digits(); !err.empty()) return err;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (auto err = digits(); !err.empty()) return err;
    }
    return {};
  }

  static bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string string() {
    ++p_;
    for (;;) {
      if (p_ == end_) return eof();
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        ++p_;
        if (p_ == end_) return eof();
        switch (*p_) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            ++p_;
            break;
          case 'u':
            ++p_;
            for (int i = 0; i < 4; ++i, ++p_) {
              if (p_ == end_) return eof();
              if (!isHex(*p_)) return fail("invalid " + describeByte(*p_) + " in \\u escape");
            }
            break;
          default:
            return fail("invalid " + describeByte(*p_) + " in string escape");
        }
        continue;
      }
      if (c < 0x20) return fail("invalid " + describeByte(c) + " in string");
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8()) return fail("invalid UTF-8 in string");
    }
  }

  // One valid UTF-8 sequence at the cursor (lead byte >= 0x80), consumed.
  bool utf8() {
    const unsigned char c = *p_;
    size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end_ - p_) < n) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if ((p_[i] & 0xC0) != 0x80) return false;
    }
    p_ += n;
    return true;
  }

  // The end of a proven piece that opens at the cursor, at a depth where pieces are taken.
  const unsigned char* provenAt(size_t depth) {
    const auto* at = reinterpret_cast<const char*>(p_);
    while (proven_ != provenEnd_ && proven_->Begin < at) ++proven_;
    if (proven_ == provenEnd_ || proven_->Begin != at || depth > pieceDepth) return nullptr;
    return reinterpret_cast<const unsigned char*>(proven_->End);
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  pieceTaker* pieces_;
  const detail::provenPiece* proven_ = nullptr;
  const detail::provenPiece* provenEnd_ = nullptr;
};

Error syntax(std::string message) {
  auto p = std::make_shared<syntaxError>();
  p->Message = std::move(message);
  return Error::fromPayload(std::move(p));
}

Error verdict(std::string_view text, const std::vector<detail::provenPiece>* proven) {
  pieceTaker& pieces = threadPieces();
  pieces.Refusal = simdjson::SUCCESS;
  // After a refusal the walk goes on byte by byte, so its verdict is the grammar's.
  if (std::string why = grammarCheck(text, &pieces, proven).run(); !why.empty()) {
    return syntax(std::move(why));
  }
  const simdjson::error_code refusal = pieces.Refusal;
  // Valid by the grammar but beyond what the fast parser represents, or deeper than a piece may be.
  if (refusal == simdjson::SUCCESS || refusal == simdjson::NUMBER_ERROR || refusal == simdjson::STRING_ERROR ||
      refusal == simdjson::DEPTH_ERROR) {
    return {};
  }
  return syntax(std::string("json: ") + simdjson::error_message(refusal));
}

}  // namespace

namespace detail {

std::string checkGrammar(std::string_view text) { return grammarCheck(text).run(); }

static_assert(piecePadding == simdjson::SIMDJSON_PADDING);

bool compactedPieceValid(compactBuffer& buf) {
  (void)buf.room(piecePadding);
  return threadPieces().accepts(buf.text());
}

bool pieceValid(std::string_view text) { return threadPieces().accepts(text); }

Error validate(std::string_view text, const std::vector<provenPiece>& proven) {
  return verdict(text, &proven);
}

}  // namespace detail

Error validate(std::string_view text) { return verdict(text, nullptr); }

}  // namespace sarnik::json
