#pragma once
// What the encoding and decoding templates ask of a field's type. Internal to the json facility.

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sarnik::json::detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

// A map from text to a typed value (not json::object, whose values are untyped).
template <class T>
struct isTextMap : std::false_type {};
template <class T, class C, class A>
struct isTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// A record type provides `jsonRecord(const R*)`, found by argument-dependent lookup.
template <class T>
concept hasRecord = requires(const T* p) { jsonRecord(p); };

template <class T>
inline constexpr bool unsupported = false;

}  // namespace sarnik::json::detail
