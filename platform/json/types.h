#pragma once
// The JSON facility's value types: the field types a record may hold beyond the standard ones,
// the open map, record descriptions and the reader's error payloads. Included by json.h, which
// is where callers start.
//
//   json::object meta{{"count", 3}, {"next_cursor", nullptr}};
//   json::compactArray results;               // "[...]" as one text, with its element count
//   constexpr auto d = json::record<policy>("policy", json::field("node_id", &policy::NodeID));

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace sarnik::json {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr size_t maxDepth = 512;

// One JSON value held as its exact text.
struct raw {
  std::string Text;
};

// One JSON value held as appendCompactRaw writes it: white space between tokens dropped, <, >,
// &, U+2028 and U+2029 escaped, every other byte as received. The writer copies Text as it
// stands, so Text set by hand must already be in that form.
struct compactRaw {
  std::string Text;
};

// An array held as one text in compactRaw's form, "[" its elements joined by "," "]", with the
// number of its elements. Read only from an array (any other kind is a type mismatch); Text set
// by hand must already be in that form.
struct compactArray {
  std::string Text;
  size_t Count = 0;
};

// An open map's value: text, integers, booleans, nested maps and lists.
struct value;
using object = std::map<std::string, value>;
using array = std::vector<value>;
struct value {
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, std::string, object, array, raw> V;
  value() : V(nullptr) {}
  value(std::nullptr_t) : V(nullptr) {}          // NOLINT (else nullptr picks const char*)
  value(bool b) : V(b) {}                        // NOLINT
  value(int v) : V(int64_t{v}) {}                // NOLINT
  value(int64_t v) : V(v) {}                     // NOLINT
  value(uint64_t v) : V(v) {}                    // NOLINT
  value(const char* s) : V(std::string(s)) {}    // NOLINT
  value(std::string s) : V(std::move(s)) {}      // NOLINT
  value(object o) : V(std::move(o)) {}           // NOLINT
  value(array a) : V(std::move(a)) {}            // NOLINT
  value(raw r) : V(std::move(r)) {}              // NOLINT
};

template <class R, class T>
struct fieldRef {
  std::string_view Name;
  T R::*Member;
};
template <class R, class T>
constexpr fieldRef<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}
template <class R, class... F>
struct recordDesc {
  std::string_view Name;
  std::tuple<F...> Fields;
};
template <class R, class... F>
constexpr recordDesc<R, F...> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// Reader errors. The text of a type mismatch names the value's kind, the record, the member
// path and the expected type.
struct syntaxError : ErrorPayload {
  std::string Message;
  std::string text() const override { return Message; }
};
struct typeError : ErrorPayload {
  std::string Kind;      // "string", "number 3.5", "bool", "array", "object"
  std::string Record;    // "credentials"
  std::string Path;      // "heartbeat_interval_minutes" or "meta.next_cursor"
  std::string Expected;  // "int64"
  std::string text() const override;
};

}  // namespace sarnik::json
