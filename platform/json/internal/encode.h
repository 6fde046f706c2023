#pragma once
// The writing templates behind json::encode: a field's type picks how its value is written.
// Internal to the json facility; json.h is the header to include.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json/internal/traits.h"
#include "platform/json/types.h"

namespace sarnik::json {

// Declared again here (json.h documents it) so that this header stands alone.
void appendString(std::string& out, std::string_view s);

}  // namespace sarnik::json

namespace sarnik::json::detail {

void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);
void appendRaw(std::string& out, const raw& r);
void appendCompacted(std::string& out, const compactRaw& r);
void appendCompactedArray(std::string& out, const compactArray& a);
void appendAny(std::string& out, const value& v);
void appendObject(std::string& out, const object& o);

template <class T>
void appendValue(std::string& out, const T& v);

template <class R, class... F>
void appendMembers(std::string& out, const R& rec, const recordDesc<R, F...>& desc,
                   std::string_view open, std::string_view sep, std::string_view colon,
                   std::string_view close) {
  out += open;
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += first ? std::string_view() : sep, first = false, appendString(out, f.Name),
          out += colon, appendValue(out, rec.*(f.Member))),
         ...);
      },
      desc.Fields);
  out += close;
}

template <class T>
void appendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    appendInt(out, v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    appendUint(out, v);
  } else if constexpr (std::is_same_v<T, raw>) {
    appendRaw(out, v);
  } else if constexpr (std::is_same_v<T, compactRaw>) {
    appendCompacted(out, v);
  } else if constexpr (std::is_same_v<T, compactArray>) {
    appendCompactedArray(out, v);
  } else if constexpr (std::is_same_v<T, value>) {
    appendAny(out, v);
  } else if constexpr (std::is_same_v<T, object>) {
    appendObject(out, v);
  } else if constexpr (isVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      appendValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (isTextMap<T>::value && !std::is_same_v<T, object>) {
    // std::map keeps its keys in ascending byte order, the order maps are written in.
    out += '{';
    bool first = true;
    for (const auto& [name, member] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, name);
      out += ':';
      appendValue(out, member);
    }
    out += '}';
  } else if constexpr (isOptional<T>::value) {
    if (v) {
      appendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (hasRecord<T>) {
    appendMembers(out, v, jsonRecord(static_cast<const T*>(nullptr)), "{", ",", ":", "}");
  } else {
    static_assert(unsupported<T>, "type cannot be written as JSON");
  }
}

}  // namespace sarnik::json::detail
