// The grammar walk: one value with white space around it, checked byte by byte, with the
// arrays and objects that the fast parser or the decoder already answered for passed over.

#include "platform/json/internal/grammar.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/types.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace sarnik::json::detail {
namespace {

std::string describeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  std::string out = "byte 0x";
  text::appendHex(out, c, 2);
  return out;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class grammarCheck {
 public:
  grammarCheck(std::string_view text, const std::vector<provenPiece>* proven, bool takePieces)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        takePieces_(takePieces) {
    if (proven != nullptr) {
      proven_ = proven->data();
      provenEnd_ = proven_ + proven->size();
    }
  }

  Error run() {
    // Containers open at this point, innermost last: '{' or '['.
    std::vector<char> open;
    for (;;) {
      // A value is expected here.
      skipSpace();
      if (p_ == end_) return eof();
      const unsigned char* taken = nullptr;
      if (*p_ == '{' || *p_ == '[') {
        taken = provenAt(open.size());
        if (taken == nullptr && takePieces_) taken = takePiece(p_, end_, open.size());
      }
      if (taken != nullptr) {
        p_ = taken;
      } else if (*p_ == '{' || *p_ == '[') {
        const size_t depth = open.size();
        if (Error err = openContainer(open)) return err;
        if (open.size() > depth) continue;  // a member or an element comes next
      } else if (Error err = scalar()) {
        return err;
      }
      if (Error err = afterValue(open)) return err;
      if (open.empty()) return {};
    }
  }

 private:
  // Opens the container at the cursor; an empty one is closed again at once. For a non-empty
  // object, its first member's name and colon are read.
  Error openContainer(std::vector<char>& open) {
    if (open.size() == maxDepth) return fail(tooDeep());
    const char kind = static_cast<char>(*p_);
    open.push_back(kind);
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == (kind == '{' ? '}' : ']')) {
      open.pop_back();
      ++p_;
      return {};
    }
    return kind == '{' ? memberName() : Error();
  }

  // A string, literal or number at the cursor.
  Error scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // After a value: closes the containers that end here, then steps over the "," before the next
  // element, or the next member's name and colon. With no container left open, only the end of
  // the text may follow.
  Error afterValue(std::vector<char>& open) {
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
        return fail("invalid " + describeByte(*p_) + " after " + (close == '}' ? "object member" : "array element"));
      }
      ++p_;
      if (close != '}') return {};
      skipSpace();
      return memberName();
    }
  }

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  Error fail(const std::string& what) const {
    return syntaxFault("json: " + what + " at offset " + std::to_string(p_ - begin_));
  }
  static Error eof() { return syntaxFault("json: unexpected end of JSON input"); }
  static std::string tooDeep() { return "exceeded max depth of " + std::to_string(maxDepth); }

  // A member's name and its colon; the cursor is left before the value.
  Error memberName() {
    if (p_ == end_) return eof();
    if (*p_ != '"') return fail("invalid " + describeByte(*p_) + " looking for a member name");
    if (Error err = string()) return err;
    skipSpace();
    if (p_ == end_) return eof();
    if (*p_ != ':') return fail("invalid " + describeByte(*p_) + " after a member name");
    ++p_;
    return {};
  }

  Error literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return eof();
      if (*p_ != static_cast<unsigned char>(c)) {
        return fail("invalid " + describeByte(*p_) + " in literal " + std::string(word));
      }
      ++p_;
    }
    return {};
  }

  Error digits() {
    if (p_ == end_) return eof();
    if (*p_ < '0' || *p_ > '9') return fail("invalid " + describeByte(*p_) + " in number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return {};
  }

  Error number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return eof();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      if (Error err = digits()) return err;
    } else {
      return fail("invalid " + describeByte(*p_) + " looking for beginning of value");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (Error err = digits()) return err;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (Error err = digits()) return err;
    }
    return {};
  }

  Error string() {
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
              if (text::hexValue(static_cast<char>(*p_)) < 0) return fail("invalid " + describeByte(*p_) + " in \\u escape");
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
      if (!validUTF8()) return fail("invalid UTF-8 in string");
    }
  }

  // One valid UTF-8 sequence at the cursor (lead byte >= 0x80), consumed.
  bool validUTF8() {
    const size_t n = text::utf8Length({reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)});
    p_ += n;
    return n != 0;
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
  const bool takePieces_;
  const provenPiece* proven_ = nullptr;
  const provenPiece* provenEnd_ = nullptr;
};

}  // namespace

Error syntaxFault(std::string message) {
  auto p = std::make_shared<syntaxError>();
  p->Message = std::move(message);
  return Error::fromPayload(std::move(p));
}

Error checkGrammar(std::string_view text) { return grammarCheck(text, nullptr, false).run(); }

Error checkGrammar(std::string_view text, const std::vector<provenPiece>* proven, bool takePieces) {
  return grammarCheck(text, proven, takePieces).run();
}

}  // namespace sarnik::json::detail
