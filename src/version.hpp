/*
 * Holds the version that the update check compares and sends.
 */
#pragma once

#include <string_view>

namespace velmora {
inline constexpr std::string_view kVersion = "0.1.3";
}
