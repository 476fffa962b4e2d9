#pragma once
// Solana keys and transactions: the wallet's Ed25519 keypair, the network's wire format
// of (legacy and version 0) transactions, and signing a received transaction with the
// wallet as its one signer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora_core::trade {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kKeypairSize = 64;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;
using Blockhash = std::array<uint8_t, 32>;

// A base58 address that must decode to exactly 32 bytes.
Result<PublicKey> parse_public_key(std::string_view base58);

// ---------------------------------------------------------------------------
// Keypair: 64 bytes, the 32-byte Ed25519 secret key (seed) then its public key, the
// layout of the wallet file. The secret half never appears in an error text, a log
// line or operator<<, and every copy is wiped when it goes away.
// ---------------------------------------------------------------------------
class Keypair {
 public:
  // A new keypair from the system's secure random source.
  static Result<Keypair> generate();
  // From the 64 bytes of the wallet layout. Fails with "keypair must be 64 bytes, not N"
  // and, when the public half is not the one derived from the secret half, with
  // "signature error".
  static Result<Keypair> from_bytes(std::span<const uint8_t> bytes);

  Keypair(const Keypair& other);
  Keypair& operator=(const Keypair& other);
  // The source is wiped.
  Keypair(Keypair&& other) noexcept;
  Keypair& operator=(Keypair&& other) noexcept;
  ~Keypair();

  [[nodiscard]] PublicKey public_key() const;
  [[nodiscard]] std::string public_key_base58() const;
  // The 64 bytes, secret first: only for writing the wallet file.
  [[nodiscard]] std::span<const uint8_t, kKeypairSize> secret_bytes() const { return bytes_; }

  // The Ed25519 signature of message.
  [[nodiscard]] Result<Signature> sign(std::span<const uint8_t> message) const;

  friend bool operator==(const Keypair& a, const Keypair& b);

 private:
  Keypair() = default;
  std::array<uint8_t, kKeypairSize> bytes_{};
};

// "Keypair(<public key in base58>)".
std::ostream& operator<<(std::ostream& os, const Keypair& keypair);

// ---------------------------------------------------------------------------
// Compact-u16 ("shortvec"), the wire format's length prefix: 7 bits per byte, low bits
// first, high bit set on every byte but the last; at most 3 bytes, value at most 65535,
// and canonical (no final zero byte after the first).
// ---------------------------------------------------------------------------
struct CompactU16 {
  uint16_t value = 0;
  size_t size = 0;  // bytes read
};
// Reads one value from the front of bytes. Errors: "truncated compact-u16",
// "compact-u16 above 65535", "non-canonical compact-u16".
Result<CompactU16> read_compact_u16(std::span<const uint8_t> bytes);
void append_compact_u16(std::vector<uint8_t>& out, uint16_t value);

// ---------------------------------------------------------------------------
// Transaction
// ---------------------------------------------------------------------------
struct MessageHeader {
  uint8_t num_required_signatures = 0;
  uint8_t num_readonly_signed = 0;
  uint8_t num_readonly_unsigned = 0;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

struct CompiledInstruction {
  uint8_t program_index = 0;
  std::vector<uint8_t> accounts;  // indexes into the message's accounts
  std::vector<uint8_t> data;
  friend bool operator==(const CompiledInstruction&, const CompiledInstruction&) = default;
};

// Version 0 only: accounts loaded from an on-chain address table.
struct AddressTableLookup {
  PublicKey table{};
  std::vector<uint8_t> writable_indexes;
  std::vector<uint8_t> readonly_indexes;
  friend bool operator==(const AddressTableLookup&, const AddressTableLookup&) = default;
};

struct Message {
  std::optional<uint8_t> version;  // none: a legacy message
  MessageHeader header;
  std::vector<PublicKey> account_keys;  // account 0 pays the fee
  Blockhash recent_blockhash{};
  std::vector<CompiledInstruction> instructions;
  std::vector<AddressTableLookup> address_table_lookups;
  friend bool operator==(const Message&, const Message&) = default;
};

class Transaction {
 public:
  // Reads the wire format: compact-u16 signature count, the 64-byte signatures, then the
  // message, which must end the input. Only legacy and version 0 messages are read, and
  // the message must be consistent (header, indexes, signature count) as the network
  // requires. Errors begin with "malformed transaction: " and name the malformed part
  // and its offset.
  static Result<Transaction> parse(std::span<const uint8_t> bytes);

  [[nodiscard]] const std::vector<Signature>& signatures() const { return signatures_; }
  [[nodiscard]] const Message& message() const { return message_; }
  // The message exactly as it was received: what the signatures sign.
  [[nodiscard]] std::span<const uint8_t> message_bytes() const { return message_bytes_; }

  // The wire format: compact-u16 signature count, signatures, message bytes.
  [[nodiscard]] std::vector<uint8_t> serialize() const;

  // A new transaction of this message whose only signature is the wallet's over the
  // message bytes; the signatures that came with it are dropped. The message must name
  // the wallet as its one required signer: "transaction requires signers other than the
  // wallet (N required)", "the wallet is not the transaction's fee payer (fee payer P,
  // wallet W)".
  [[nodiscard]] Result<Transaction> sign(const Keypair& wallet) const;

 private:
  std::vector<Signature> signatures_;
  std::vector<uint8_t> message_bytes_;
  Message message_;
};

// sign, then serialize.
Result<std::vector<uint8_t>> sign_with(const Transaction& transaction, const Keypair& wallet);

}  // namespace velmora_core::trade
