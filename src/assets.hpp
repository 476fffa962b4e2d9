#pragma once
// The stylesheet and the page script, embedded from assets/ at build time.

#include <string_view>

namespace velmora::assets {
extern const std::string_view kStyle;
extern const std::string_view kScript;
}  // namespace velmora::assets
