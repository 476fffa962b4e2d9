#pragma once
// Wall-clock helpers: Unix milliseconds and local-time texts.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_core {

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_ms();

// Unix seconds in the local time zone by a strftime pattern; month and day names are
// English whatever the locale. Seconds the calendar cannot hold give the decimal number.
std::string fmt_local(std::int64_t unix_seconds, std::string_view pattern);

// Local wall-clock time as "%H:%M:%S%.3f" (always 12 characters, e.g. 14:03:07.250).
std::string local_clock_ms();
std::string local_clock_ms(std::chrono::system_clock::time_point at);

}  // namespace velmora_core
