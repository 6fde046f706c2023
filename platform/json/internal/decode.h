#pragma once
// The decoding walk behind json::decode: a cursor over text not yet validated, the state of one
// document's decoding, and the templates by which a field's type picks how its value is read.
// Internal to the json facility; json.h is the header to include.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/internal/pieces.h"
#include "platform/json/internal/traits.h"
#include "platform/json/types.h"
#include "platform/text/text.h"

namespace sarnik::json::detail {

class compactBuffer;

// A cursor over JSON text. It reads text that has not been validated yet, so that a document is
// decoded and validated with one scan over its records: on a fault it meets (the text ends
// inside a value, a byte that starts no value, a member without its colon, nesting deeper than
// maxDepth) it stops, moves to the end so that every loop ends, and says failed(). Other faults
// pass unnoticed; validation finds every fault afterwards.
class reader {
 public:
  explicit reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value (after white space): '"', '{', '[', 't', 'f', 'n' or a
  // number's first byte; '\0' at the end.
  char peek() {
    skipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  // The exact text of the next value, which is consumed.
  std::string_view rawValue();
  // Bytes of the document from the cursor to its end.
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  void skip() { (void)rawValue(); }
  // The next value, which is consumed, compacted as the writer writes raw values into buf.
  struct compacted {
    const char* Begin = nullptr;  // the value's first byte
    bool Container = false;
    bool Lossy = false;  // see compaction::Lossy
  };
  compacted compactValue(compactBuffer& buf);
  // The next value, a string, unescaped; the result may point into scratch.
  std::string_view readString(std::string& scratch);
  // The literal text of the next value, a number.
  std::string_view readNumber();
  bool readBool();
  const char* position() const { return p_; }

  // Objects: beginObject() consumes "{"; nextMember() returns false after consuming "}",
  // otherwise gives the next member's name and leaves the cursor at its value.
  void beginObject() { open(); }
  bool nextMember(std::string_view& name, std::string& scratch);
  // Arrays: the same shape; nextElement() leaves the cursor at the element.
  void beginArray() { open(); }
  bool nextElement();

  // How a type mismatch names the next value: "string", "number 1.5", "bool", "array",
  // "object".
  std::string kindText();

  bool failed() const { return failed_; }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void fail() {
    failed_ = true;
    p_ = end_;
  }
  void open();
  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  bool failed_ = false;
};

struct decodeState {
  explicit decodeState(std::string_view text);
  ~decodeState();
  decodeState(const decodeState&) = delete;
  decodeState& operator=(const decodeState&) = delete;
  reader R;
  std::unique_ptr<compactBuffer> Compact;  // where compactRaw values are made
  std::vector<provenPiece> Proven;         // in document order
  // The first type mismatch, kept as its description: decoding goes on past it, and the
  // error is made once, when the whole document has been read.
  std::optional<typeError> FirstMismatch;
  std::string_view Record;             // the outermost record's name
  std::vector<std::string_view> Path;  // JSON names down to the current value
  // Records a mismatch for the next value (the first one only) and skips that value.
  void mismatch(std::string_view expected);
  // At a value that should be an object ('{') or an array ('['): opens it. Null is passed over,
  // and any other value is passed over as a mismatch; either way the target keeps its value.
  enum opening { opened, wasNull, wasOther };
  opening open(char bracket, std::string_view expected);
  // The next value compacted into Compact, which is cleared first; a container whose
  // compacted text is valid is added to Proven.
  void compactNext();
  // FirstMismatch as an error; no error when every value had its field's type.
  Error mismatchError() const;
};

bool decodeString(decodeState& s, std::string& out);
bool decodeBool(decodeState& s, bool& out);
bool decodeInt(decodeState& s, int64_t& out);
bool decodeUint(decodeState& s, uint64_t& out);
bool decodeRaw(decodeState& s, raw& out);
bool decodeCompactRaw(decodeState& s, compactRaw& out);
bool decodeCompactArray(decodeState& s, compactArray& out);
bool decodeAny(decodeState& s, value& out);
bool decodeObject(decodeState& s, object& out);

// Calls f with the idx-th element of a tuple.
template <class Tuple, class F, size_t... I>
void visitAt(const Tuple& t, size_t idx, F&& f, std::index_sequence<I...>) {
  ((I == idx ? (f(std::get<I>(t)), 0) : 0), ...);
}

template <class T>
bool decodeInto(decodeState& s, T& out);

template <class T>
bool decodeRecord(decodeState& s, T& out) {
  const auto desc = jsonRecord(static_cast<const T*>(nullptr));
  constexpr size_t n = std::tuple_size_v<decltype(desc.Fields)>;
  if (s.Record.empty()) s.Record = desc.Name;
  if (const auto o = s.open('{', "object"); o != decodeState::opened) return o == decodeState::wasNull;
  const std::array<std::string_view, n> names =
      std::apply([](const auto&... f) { return std::array<std::string_view, n>{f.Name...}; },
                 desc.Fields);
  std::string scratch;
  std::string_view name;
  while (s.R.nextMember(name, scratch)) {
    // An exact match wins over a case-insensitive one, whatever the declared order. Letter case
    // is Unicode's simple case folding, which compares ASCII without decoding anything.
    size_t idx = n;
    for (size_t i = 0; i < n && idx == n; ++i) {
      if (names[i] == name) idx = i;
    }
    for (size_t i = 0; i < n && idx == n; ++i) {
      if (text::equalsSimpleFold(names[i], name)) idx = i;
    }
    if (idx == n) {
      s.R.skip();
      continue;
    }
    s.Path.push_back(names[idx]);
    visitAt(
        desc.Fields, idx,
        [&](const auto& f) {
          auto& field = out.*(f.Member);
          field = {};  // a repeated member replaces the earlier one
          decodeInto(s, field);
        },
        std::make_index_sequence<n>());
    s.Path.pop_back();
  }
  return true;
}

template <class T>
bool decodeInto(decodeState& s, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(s, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(s, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return decodeInt(s, out);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return decodeUint(s, out);
  } else if constexpr (std::is_same_v<T, raw>) {
    return decodeRaw(s, out);
  } else if constexpr (std::is_same_v<T, compactRaw>) {
    return decodeCompactRaw(s, out);
  } else if constexpr (std::is_same_v<T, compactArray>) {
    return decodeCompactArray(s, out);
  } else if constexpr (std::is_same_v<T, value>) {
    return decodeAny(s, out);
  } else if constexpr (std::is_same_v<T, object>) {
    return decodeObject(s, out);
  } else if constexpr (isVector<T>::value) {
    if (const auto o = s.open('[', "array"); o != decodeState::opened) return o == decodeState::wasNull;
    while (s.R.nextElement()) {
      out.emplace_back();  // an element of the wrong kind stays zero
      decodeInto(s, out.back());
    }
    return true;
  } else if constexpr (isTextMap<T>::value) {
    if (const auto o = s.open('{', "object"); o != decodeState::opened) return o == decodeState::wasNull;
    std::string scratch;
    std::string_view name;
    while (s.R.nextMember(name, scratch)) {
      // Names match exactly; a repeated name replaces the earlier value. The map's own key
      // outlives the path entry, which the scratch text would not.
      auto it = out.insert_or_assign(std::string(name), typename T::mapped_type{}).first;
      s.Path.push_back(it->first);
      decodeInto(s, it->second);
      s.Path.pop_back();
    }
    return true;
  } else if constexpr (isOptional<T>::value) {
    if (s.R.peek() == 'n') {
      s.R.skip();
      return true;
    }
    typename T::value_type v{};
    if (!decodeInto(s, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (hasRecord<T>) {
    return decodeRecord(s, out);
  } else {
    static_assert(unsupported<T>, "type cannot be read from JSON");
  }
}

}  // namespace sarnik::json::detail
