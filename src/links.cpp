/*
 * Parses the whole text first, so malformed or relative links fail early.
 */
#include "links.hpp"

#include <boost/url/parse.hpp>

namespace velmora {

bool is_web_link(std::string_view link) {
  auto u = boost::urls::parse_uri(link);
  if (!u) return false;
  auto scheme = u->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) && u->has_authority() &&
         !u->encoded_host().empty();
}

}  // namespace velmora
