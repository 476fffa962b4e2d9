#pragma once
// Number texts of the message templates.

#include <chrono>
#include <string>

namespace velmora_core {

// "{}" of a float: the shortest decimal that reads back to the same value, never with
// an exponent (1.0 -> "1", 0.01 -> "0.01", 1e21 -> "1000000000000000000000").
std::string fmt_float(double v);

// "{}" of a duration: the short form with unit ("15s", "1.5s", "2.4s", "250ms").
std::string fmt_duration(std::chrono::nanoseconds d);

}  // namespace velmora_core
