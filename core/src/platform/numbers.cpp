#include "platform/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velmora_core {

std::string fmt_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d0 d1 d2 ... stand for d0.d1d2... × 10^exp
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string fmt_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t whole;
  std::uint64_t frac;
  int frac_digits;
  const char* unit;
  if (ns >= 1'000'000'000ULL) {
    whole = ns / 1'000'000'000ULL, frac = ns % 1'000'000'000ULL, frac_digits = 9, unit = "s";
  } else if (ns >= 1'000'000ULL) {
    whole = ns / 1'000'000ULL, frac = ns % 1'000'000ULL, frac_digits = 6, unit = "ms";
  } else if (ns >= 1'000ULL) {
    whole = ns / 1'000ULL, frac = ns % 1'000ULL, frac_digits = 3, unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = fmt::format("{}", whole);
  if (frac) {
    std::string f = fmt::format("{:0{}}", frac, frac_digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

}  // namespace velmora_core
