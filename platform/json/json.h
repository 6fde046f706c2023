#pragma once
// JSON: a compact writer that escapes <, >, & and U+2028/U+2029, and a lenient, validating reader.
//
//   struct policy { std::string NodeID; bool UploadsEnabled = false; int64_t Parallelism = 0; };
//   inline constexpr auto jsonRecord(const policy*) {          // found by argument lookup
//     return json::record<policy>("policy", json::field("node_id", &policy::NodeID),
//         json::field("uploads_enabled", &policy::UploadsEnabled),
//         json::field("collection_parallelism", &policy::Parallelism));
//   }
//   std::string text = json::encode(p);                 // members in declared order, compact
//   policy p; if (auto err = json::decode(body, p)) ...  // p starts from policy{}
//
// Field types: std::string, bool, int64_t, uint64_t, json::raw (exact text of a value),
// json::compactRaw (a value kept in the form the writer gives raw values), json::object (open
// map, members in ascending byte order), std::map<std::string, T> (an object of typed values,
// names matched exactly), std::vector<T> (always an array), std::optional<T> (null when absent),
// and nested records. A record's member fills the field of its exact name or, failing that, of
// the same name under Unicode simple case folding ("RESULTS" and "re\u017Fults" fill "results");
// other members are passed over.
//
// Values passed through unread, such as the records of a fetched page, are cheapest as
// compactRaw: the reader compacts and escapes them in the same pass that finds where they end,
// and the writer appends each one as it stands. A whole list of them is cheapest as one
// compactArray, one text for all its elements instead of a string for each.
//
//   struct page { std::optional<json::compactArray> Results; };   // + jsonRecord
//   page p; if (auto err = json::decode(answer, p)) ...   // Text "[...]" compacted, escaped
//   std::string body = json::encode(p);                  // one append for the whole list

#include <cstdint>
#include <map>
#include <optional>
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

// Strings written with the writer's escape set (quotes included).
void appendString(std::string& out, std::string_view s);
// A raw value compacted (white space between tokens dropped) with <, >, &, U+2028 and U+2029
// escaped; everything else passes through unchanged. The input must be valid JSON.
void appendCompactRaw(std::string& out, std::string_view rawText);

// Whole-document validation: exactly one value, white space around it, depth at most maxDepth.
Error validate(std::string_view text);

template <class T>
std::string encode(const T& v);
// The credential file's layout: "{", one member per line indented by two spaces, "}".
template <class T>
std::string encodeIndented(const T& v);
template <class T>
Error decode(std::string_view text, T& out);

}  // namespace sarnik::json

// The templates above are defined here.
#include "platform/json/json_impl.h"
