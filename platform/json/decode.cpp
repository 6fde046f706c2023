// The decoding walk: values located, strings unescaped, numbers checked against the field's
// type, records compacted. It runs before validation, so it checks its bounds and gives up on
// the faults it meets; validation then gives the verdict and its reason.

#include "platform/json/internal/decode.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/internal/compact.h"
#include "platform/json/internal/pieces.h"
#include "platform/json/internal/scan.h"
#include "platform/json/types.h"
#include "platform/text/hex.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace sarnik::json::detail {
namespace {

// The end of a number, true, false or null.
const char* scalarEnd(const char* p, const char* end) {
  while (p < end && *p != ',' && *p != ']' && *p != '}' && *p != ' ' && *p != '\n' &&
         *p != '\r' && *p != '\t') {
    ++p;
  }
  return p;
}

// Four hexadecimal digits; the walk runs ahead of validation, which rejects any other byte.
unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<unsigned>(text::hexValue(p[i]) & 0xF);
  return v;
}

// A number's literal as the field's integer type: digits with a "-" for int64 only; fractions,
// exponents and values out of range do not fit.
bool parseInteger(std::string_view literal, int64_t& out) {
  const std::optional<int64_t> v = text::parseInt64(literal);
  if (v) out = *v;
  return v.has_value();
}
bool parseInteger(std::string_view literal, uint64_t& out) {
  const std::optional<uint64_t> v = text::parseUint64(literal);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

void reader::open() {
  skipSpace();
  ++p_;
  if (++depth_ > maxDepth) fail();
}

std::string_view reader::rawValue() {
  skipSpace();
  const char* start = p_;
  if (p_ == end_) {
    fail();
    return {};
  }
  switch (*p_) {
    case '"': p_ = stringEnd(p_, end_); break;
    case '{':
    case '[': p_ = containerEnd(p_, end_); break;
    default:
      p_ = scalarEnd(p_, end_);
      if (p_ == start) fail();  // no value starts here
      break;
  }
  return {start, static_cast<size_t>(p_ - start)};
}

reader::compacted reader::compactValue(compactBuffer& buf) {
  skipSpace();
  compacted c{.Begin = p_};
  if (p_ == end_) {
    fail();
    return c;
  }
  switch (*p_) {
    case '{':
    case '[': {
      compaction job{.Container = true, .Out = &buf};
      p_ = compact(p_, end_, job);
      c.Container = true;
      c.Lossy = job.Lossy;
      break;
    }
    case '"': {
      const char* e = stringEnd(p_, end_);
      compactRange(p_, e, buf);
      p_ = e;
      break;
    }
    default: {  // numbers and literals hold nothing to drop or escape
      const char* e = scalarEnd(p_, end_);
      if (e == p_) {
        fail();  // no value starts here
        break;
      }
      const auto n = static_cast<size_t>(e - p_);
      char* w = buf.room(n);
      std::memcpy(w, p_, n);
      buf.written(w + n);
      p_ = e;
      break;
    }
  }
  return c;
}

std::string_view reader::readString(std::string& scratch) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') {
    fail();
    return {};
  }
  const char* start = ++p_;
  const char* q = findAny<'"', '\\'>(start, end_);
  if (q < end_ && *q == '"') {  // no escapes: the text itself
    p_ = q + 1;
    return {start, static_cast<size_t>(q - start)};
  }
  scratch.assign(start, q);
  p_ = q;
  while (p_ < end_ && *p_ != '"') {
    // p_ is at a backslash.
    if (end_ - p_ < 2) break;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        if (end_ - p_ < 4) {
          p_ = end_;
          break;
        }
        unsigned cp = hex4(p_);
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const unsigned low = hex4(p_ + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // an unpaired surrogate
        text::appendUTF8(scratch, cp);
        break;
      }
      default: scratch += e; break;  // " \ /
    }
    q = findAny<'"', '\\'>(p_, end_);
    scratch.append(p_, q);
    p_ = q;
  }
  if (p_ >= end_) {
    fail();  // the text ends inside the string
    return {};
  }
  ++p_;
  return scratch;
}

std::string_view reader::readNumber() { return rawValue(); }

bool reader::readBool() { return rawValue() == "true"; }

bool reader::nextMember(std::string_view& name, std::string& scratch) {
  skipSpace();
  if (p_ == end_) {
    fail();
    return false;
  }
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  if (*p_ == ',') ++p_;
  name = readString(scratch);
  skipSpace();
  if (p_ == end_ || *p_ != ':') {
    fail();
    return false;
  }
  ++p_;
  return true;
}

bool reader::nextElement() {
  skipSpace();
  if (p_ == end_) {
    fail();
    return false;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  if (*p_ == ',') ++p_;
  return true;
}

std::string reader::kindText() {
  switch (peek()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: {
      const char* save = p_;
      std::string text = "number " + std::string(rawValue());
      p_ = save;
      return text;
    }
  }
}

decodeState::decodeState(std::string_view text) : R(text) {}
decodeState::~decodeState() = default;

decodeState::opening decodeState::open(char bracket, std::string_view expected) {
  const char c = R.peek();
  if (c == 'n') {
    R.skip();
    return wasNull;
  }
  if (c != bracket) {
    mismatch(expected);
    return wasOther;
  }
  if (bracket == '{') {
    R.beginObject();
  } else {
    R.beginArray();
  }
  return opened;
}

void decodeState::mismatch(std::string_view expected) {
  if (!FirstMismatch) {
    typeError& err = FirstMismatch.emplace();
    err.Kind = R.kindText();
    err.Record = std::string(Record);
    for (size_t i = 0; i < Path.size(); ++i) {
      if (i > 0) err.Path += '.';
      err.Path += Path[i];
    }
    err.Expected = std::string(expected);
  }
  R.skip();
}

Error decodeState::mismatchError() const {
  if (!FirstMismatch) return {};
  return Error::fromPayload(std::make_shared<typeError>(*FirstMismatch));
}

bool decodeString(decodeState& s, std::string& out) {
  switch (s.R.peek()) {
    case 'n': s.R.skip(); return true;
    case '"': {
      std::string scratch;
      const std::string_view v = s.R.readString(scratch);
      if (v.data() == scratch.data()) {
        out = std::move(scratch);
      } else {
        out.assign(v);
      }
      return true;
    }
    default: s.mismatch("string"); return false;
  }
}

bool decodeBool(decodeState& s, bool& out) {
  switch (s.R.peek()) {
    case 'n': s.R.skip(); return true;
    case 't':
    case 'f': out = s.R.readBool(); return true;
    default: s.mismatch("bool"); return false;
  }
}

template <class N>
bool decodeNumber(decodeState& s, N& out, std::string_view expected) {
  const char c = s.R.peek();
  if (c == 'n') {
    s.R.skip();
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    reader save = s.R;
    if (parseInteger(s.R.readNumber(), out)) return true;
    s.R = save;  // back to the number, so that the mismatch names it
  }
  s.mismatch(expected);
  return false;
}

bool decodeInt(decodeState& s, int64_t& out) { return decodeNumber(s, out, "int64"); }
bool decodeUint(decodeState& s, uint64_t& out) { return decodeNumber(s, out, "uint64"); }

bool decodeRaw(decodeState& s, raw& out) {
  out.Text.assign(s.R.rawValue());
  return true;
}

void decodeState::compactNext() {
  if (!Compact) Compact = std::make_unique<compactBuffer>();
  Compact->clear();
  const reader::compacted c = R.compactValue(*Compact);
  if (c.Container && !c.Lossy && compactedPieceValid(*Compact)) {
    Proven.push_back({c.Begin, R.position()});
  }
}

bool decodeCompactRaw(decodeState& s, compactRaw& out) {
  // One buffer serves every value of the document; each Text gets an exact copy of its part.
  s.compactNext();
  out.Text.assign(s.Compact->text());
  return true;
}

namespace {

// Records of a compactArray proved valid together: consecutive containers, as they stand in the
// array's text, parsed at once as one array. One parse for several small records saves the fast
// parser's fixed cost per document; batches stay small, since the parser's memory that a slot
// touches follows the largest text it was given. A record of up to pieceBytes goes alone.
class recordBatch {
 public:
  recordBatch(std::string& text, std::vector<provenPiece>& proven) : text_(text), proven_(proven) {}

  // The element just appended from offset at, compacted from [c.Begin, end).
  void add(const reader::compacted& c, size_t at, const char* end) {
    if (!c.Container || c.Lossy) {
      flush();
      return;
    }
    if (!pending_.empty() && text_.size() - from_ + 2 > batchBytes) flush();
    if (pending_.empty()) from_ = at;
    if (text_.size() - from_ + 2 > pieceBytes) return;  // too large even alone
    pending_.push_back({c.Begin, end});
    to_ = text_.size();
  }

  // Parses the pending records as "[" their text "]", the brackets written for the moment over
  // the separators around them (or after the text's end).
  void flush() {
    if (pending_.empty()) return;
    const bool atEnd = to_ == text_.size();
    if (atEnd) text_.push_back(']');
    if (text_.capacity() - text_.size() < piecePadding) text_.reserve(text_.size() + piecePadding);
    const char before = text_[from_ - 1];
    const char after = text_[to_];
    text_[from_ - 1] = '[';
    text_[to_] = ']';
    const bool valid = pieceValid(std::string_view(text_).substr(from_ - 1, to_ - from_ + 2));
    text_[from_ - 1] = before;
    if (atEnd) {
      text_.pop_back();
    } else {
      text_[to_] = after;
    }
    if (valid) {
      for (const provenPiece& piece : pending_) prove(piece);
    }
    pending_.clear();
  }

 private:
  // A record that follows the array's last proven record across nothing but one comma and white
  // space lengthens that piece instead of adding one: validation passes over the two records and
  // the comma alike, and a page of millions of "{}" costs one piece, not 16 bytes a record.
  void prove(const provenPiece& piece) {
    if (proven_.size() > ownFrom_ && separatedByOneComma(proven_.back().End, piece.Begin)) {
      proven_.back().End = piece.End;
    } else {
      proven_.push_back(piece);
    }
  }
  static bool separatedByOneComma(const char* p, const char* end) {
    size_t commas = 0;
    for (; p < end; ++p) {
      if (*p == ',') {
        ++commas;
      } else if (*p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') {
        return false;
      }
    }
    return commas == 1;
  }

  static constexpr size_t batchBytes = size_t{16} << 10;
  std::string& text_;
  std::vector<provenPiece>& proven_;
  const size_t ownFrom_ = proven_.size();  // pieces before this are not this array's records
  std::vector<provenPiece> pending_;
  size_t from_ = 0;  // the first pending record's offset in the text
  size_t to_ = 0;    // one past the last one's
};

}  // namespace

bool decodeCompactArray(decodeState& s, compactArray& out) {
  if (const auto o = s.open('[', "array"); o != decodeState::opened) return o == decodeState::wasNull;
  if (!s.Compact) s.Compact = std::make_unique<compactBuffer>();
  // The rest of the document bounds the compacted text unless it holds characters to escape;
  // reserved, not written, so the pages cost nothing until the elements fill them. The slack
  // lets a caller put a short prefix in front without moving the text elsewhere.
  out.Text.reserve(s.R.remaining() + 512);
  out.Text += '[';
  recordBatch batch(out.Text, s.Proven);
  // An element too large for the shared buffer's room goes on into the text in pieces.
  struct spill {
    compactBuffer& Buf;
    ~spill() { Buf.spillTo(nullptr); }
  } spilling{*s.Compact};
  s.Compact->spillTo(&out.Text);
  while (s.R.nextElement()) {
    if (out.Count > 0) out.Text += ',';
    // Each element through the small shared buffer, which stays in cache, then appended.
    s.Compact->clear();
    const size_t at = out.Text.size();
    const reader::compacted c = s.R.compactValue(*s.Compact);
    out.Text.append(s.Compact->text());
    ++out.Count;
    batch.add(c, at, s.R.position());
  }
  batch.flush();
  out.Text += ']';
  return true;
}

bool decodeObject(decodeState& s, object& out) {
  if (const auto o = s.open('{', "object"); o != decodeState::opened) return o == decodeState::wasNull;
  std::string scratch;
  std::string_view name;
  while (s.R.nextMember(name, scratch)) {
    value v;
    decodeAny(s, v);
    out.insert_or_assign(std::string(name), std::move(v));  // a repeated name: the later wins
  }
  return true;
}

bool decodeAny(decodeState& s, value& out) {
  switch (s.R.peek()) {
    case 'n': s.R.skip(); out = value(); return true;
    case 't':
    case 'f': out = value(s.R.readBool()); return true;
    case '"': {
      std::string v;
      decodeString(s, v);
      out = value(std::move(v));
      return true;
    }
    case '{': {
      object o;
      decodeObject(s, o);
      out = value(std::move(o));
      return true;
    }
    case '[': {
      array a;
      s.R.beginArray();
      while (s.R.nextElement()) decodeAny(s, a.emplace_back());
      out = value(std::move(a));
      return true;
    }
    default: {
      // Numbers: int64 when they fit, else uint64, else their literal text.
      const std::string_view literal = s.R.readNumber();
      int64_t i = 0;
      uint64_t u = 0;
      if (parseInteger(literal, i)) {
        out = value(i);
      } else if (parseInteger(literal, u)) {
        out = value(u);
      } else {
        out = value(raw{std::string(literal)});
      }
      return true;
    }
  }
}

}  // namespace sarnik::json::detail

namespace sarnik::json {

std::string typeError::text() const {
  if (Path.empty()) {
    return "json: cannot decode " + Kind + " into " + (Record.empty() ? "value" : Record) +
           " of type " + Expected;
  }
  return "json: cannot decode " + Kind + " into field " +
         (Record.empty() ? Path : Record + "." + Path) + " of type " + Expected;
}

}  // namespace sarnik::json
