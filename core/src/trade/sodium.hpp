#pragma once
// One-time set-up of the key library (libsodium), shared by the Solana helpers.

namespace velmora_core::trade {

// Runs sodium_init() once per process (later calls only read the outcome); false when
// the library could not be set up, in which case no key operation may be used.
bool sodium_ready();

}  // namespace velmora_core::trade
