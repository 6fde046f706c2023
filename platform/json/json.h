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

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/error/error.h"
#include "platform/json/internal/decode.h"
#include "platform/json/internal/encode.h"
#include "platform/json/internal/validate.h"
#include "platform/json/types.h"

namespace sarnik::json {

// Strings written with the writer's escape set (quotes included).
void appendString(std::string& out, std::string_view s);
// A raw value compacted (white space between tokens dropped) with <, >, &, U+2028 and U+2029
// escaped; everything else passes through unchanged. The input must be valid JSON.
void appendCompactRaw(std::string& out, std::string_view rawText);

// Whole-document validation: exactly one value, white space around it, depth at most maxDepth.
Error validate(std::string_view text);

template <class T>
std::string encode(const T& v) {
  std::string out;
  detail::appendValue(out, v);
  return out;
}

// The credential file's layout: "{", one member per line indented by two spaces, "}".
template <class T>
std::string encodeIndented(const T& v) {
  static_assert(detail::hasRecord<T>, "encodeIndented writes records");
  std::string out;
  const auto desc = jsonRecord(static_cast<const T*>(nullptr));
  if constexpr (std::tuple_size_v<decltype(desc.Fields)> == 0) {
    out = "{\n}";
  } else {
    detail::appendMembers(out, v, desc, "{\n  ", ",\n  ", ": ", "\n}");
  }
  return out;
}
// Decoding fills a record rather than returning Result<T>, because the server's answers need
// their readable members even when one member has the wrong type: when some members have the
// wrong type, decode fills the others, leaves those at their zero value and reports the first
// mismatch (a typeError). Invalid JSON stores nothing and gives a syntaxError. out starts from
// T{} either way.
template <class T>
Error decode(std::string_view text, T& out) {
  // Decoded first, then validated; nothing is stored unless the whole document is valid.
  T got{};
  detail::decodeState s(text);
  (void)detail::decodeInto(s, got);
  if (Error err = detail::validate(text, s.Proven)) return err;
  out = std::move(got);
  return s.mismatchError();
}

}  // namespace sarnik::json
