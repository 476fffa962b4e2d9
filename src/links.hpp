#pragma once

#include <string_view>

namespace velmora {

// True for an absolute http or https address with a host: the only links that come from
// a remote file which the window hands to the desktop's default handler. Anything else
// (file:, javascript:, another scheme, a relative or blank text) is not opened.
bool is_web_link(std::string_view link);

}  // namespace velmora
