/*
 * Keeps an error's messages outermost first: context() inserts each new one at the front, so the
 * root cause stays last.
 */
#include "platform/error.hpp"

namespace velmora_core {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

const std::string& Error::message() const {
  // A default-made Error has no message, and the returned reference must outlive the call.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace velmora_core
