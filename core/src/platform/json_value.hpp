#pragma once
// Dynamic JSON values (nlohmann-json): strict parsing into a value, and all JSON writing.
//
// compact: no blanks; an nlohmann::json object keeps its keys in byte order (it sorts them),
// an ordered_json object keeps them as inserted. pretty: two-space indentation, "key": value.
// Floats are written in the shortest form that reads back as the same value, with ".0" on a
// whole number and an exponent only outside 1e-5..1e16 (1.0, 0.1, 1e21); NaN and infinities as
// null. Strings are escaped minimally ('"', '\\', control characters); invalid UTF-8 becomes
// U+FFFD so the output is always valid JSON.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace velmora_core::json {

// Parses a whole body into a dynamic value: strict JSON, one value, whitespace around it. A key
// given twice keeps its last value. Failures read like json::read's, with the position.
Result<nlohmann::json> parse(std::string_view body);
Result<nlohmann::ordered_json> parse_ordered(std::string_view body);

std::string compact(const nlohmann::json& v);
std::string compact(const nlohmann::ordered_json& v);
std::string pretty(const nlohmann::json& v);
std::string pretty(const nlohmann::ordered_json& v);

// The JSON text of a float (see above).
std::string float_text(double v);

// A typed value as a JSON value, records with their keys in declared order and none as null.
template <typename T>
nlohmann::ordered_json to_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json::parse(v.text);
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? to_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(to_value(e));
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [name, e] : v) out[name] = to_value(e);
    return out;
  } else {
    static_assert(detail::has_record<T>::value, "no JSON form for this type: specialise json::Record");
    auto out = nlohmann::ordered_json::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.key)] = to_value(v.*f.member)), ...); }, Record<T>::fields);
    return out;
  }
}

}  // namespace velmora_core::json
