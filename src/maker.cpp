/*
 * Builds request options and addresses from the endpoint table, and reads the opt-out through a
 * replaceable environment lookup.
 */
#include "maker.hpp"

#include <cstdlib>

#include "platform/endpoints.hpp"
#include "platform/text.hpp"

namespace velmora::maker {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool checks_disabled(const EnvLookup& env) {
  auto v = env("DISABLE_UPDATE_CHECK");
  // Lossy decoding alters invalid UTF-8, so an unchanged value was valid.
  return v && velmora_core::lossy_utf8(*v) == *v;
}

Options defaults(std::chrono::milliseconds delay) {
  Options o;
  o.base = velmora_core::endpoints::endpoints().maker;
  o.delay = delay;
  return o;
}

// "h//" with "/x" gives "h/x"; the path must bring its own slash.
std::string address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace velmora::maker
