#include "trade/sodium.hpp"

#include <sodium.h>

namespace velmora_core::trade {

bool sodium_ready() {
  // sodium_init is thread-safe; 1 means an earlier call already did the work.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace velmora_core::trade
