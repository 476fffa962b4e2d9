/*
 * Turns received bytes into a checked transaction, signs it with a wallet key and turns it back
 * into bytes. Parsing runs in two stages: a bounds-checked cursor decodes the signatures and the
 * message in wire order, then a separate pass checks that the decoded header, counts and indexes
 * agree with each other. The raw message bytes are kept beside the decoded form, because signing
 * and serializing work on those bytes and not on a re-encoding. Key objects hold seed and public
 * key in one 64-byte array and wipe it when they are moved from or destroyed.
 */
#include "trade/transaction.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <sodium.h>

#include "trade/base58.hpp"
#include "trade/sodium.hpp"

namespace velmora_core::trade {

namespace {

// The top bit of a message's first byte tells the two formats apart. When set, the low seven bits
// are the version, so 0x80 is version 0 and 0x81 is refused as version 1. When clear, the byte is
// already the legacy header's signer count.
constexpr uint8_t kVersionPrefix = 0x80;
// Account indexes are single bytes.
constexpr size_t kMaxAccounts = 256;

std::unexpected<Error> malformed(std::string what) {
  return std::unexpected<Error>(Error("malformed transaction: " + what));
}

// Reads the wire format front to back; every read is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] size_t offset() const { return pos_; }
  [[nodiscard]] size_t left() const { return bytes_.size() - pos_; }

  // The position moves only on success, so an error reports the offset where the missing part
  // should begin. The returned span points into the caller's input, so whatever must outlive that
  // input has to be copied out.
  Result<std::span<const uint8_t>> take(size_t n, std::string_view what) {
    if (n > left())
      return malformed(fmt::format("{} truncated at offset {} (needs {} bytes, {} left)", what, pos_, n, left()));
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  Result<uint8_t> byte(std::string_view what) {
    auto b = take(1, what);
    if (!b) return std::unexpected(std::move(b.error()));
    return (*b)[0];
  }

  template <size_t N>
  Result<std::array<uint8_t, N>> array(std::string_view what) {
    auto b = take(N, what);
    if (!b) return std::unexpected(std::move(b.error()));
    std::array<uint8_t, N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }

  Result<uint16_t> compact(std::string_view what) {
    auto c = read_compact_u16(bytes_.subspan(pos_));
    if (!c) {
      // The choice of word depends on the exact error text of read_compact_u16. If that text
      // changes, cut-off input is reported as invalid instead of truncated.
      const bool cut = c.error().message() == "truncated compact-u16";
      return malformed(fmt::format("{} {} at offset {} ({})", what, cut ? "truncated" : "invalid", pos_,
                                   c.error().message()));
    }
    pos_ += c->size;
    return c->value;
  }

  // A compact-u16 count of byte values followed by those bytes.
  Result<std::vector<uint8_t>> byte_list(std::string_view count_what, std::string_view what) {
    auto n = compact(count_what);
    if (!n) return std::unexpected(std::move(n.error()));
    // The count can claim up to 65535 bytes, but take() compares it with what is left before the
    // vector is allocated.
    auto b = take(*n, what);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::vector<uint8_t>(b->begin(), b->end());
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Propagates a failed result, else binds its value to var.
#define VELMORA_TRY(var, expr)                                                  \
  auto var##_result = (expr);                                                   \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

// Decodes structure only and leaves the reader just after the message; whether the header and
// indexes make sense is left to check_message. The reads must stay in this order, since each one
// starts where the previous one ended.
Result<Message> read_message(Reader& r) {
  Message m;
  VELMORA_TRY(first, r.byte("message header"));
  if (first & kVersionPrefix) {
    const uint8_t version = first & ~kVersionPrefix;
    if (version != 0) return malformed(fmt::format("unsupported message version {}", version));
    m.version = version;
    VELMORA_TRY(required, r.byte("message header"));
    m.header.num_required_signatures = required;
  } else {
    // A legacy message has no version byte, so the byte just read is the first of the three header
    // bytes and must not be read again.
    m.header.num_required_signatures = first;
  }
  VELMORA_TRY(readonly_signed, r.byte("message header"));
  VELMORA_TRY(readonly_unsigned, r.byte("message header"));
  m.header.num_readonly_signed = readonly_signed;
  m.header.num_readonly_unsigned = readonly_unsigned;

  VELMORA_TRY(key_count, r.compact("account key count"));
  // All keys are taken in one step before the resize, so a count larger than the input fails
  // without allocating. The largest count asks for 65535 * 32 = 2097120 bytes.
  VELMORA_TRY(keys, r.take(size_t{key_count} * kPublicKeySize, "account keys"));
  m.account_keys.resize(key_count);
  for (size_t i = 0; i < key_count; ++i)
    std::memcpy(m.account_keys[i].data(), keys.data() + i * kPublicKeySize, kPublicKeySize);

  VELMORA_TRY(blockhash, r.array<32>("recent blockhash"));
  m.recent_blockhash = blockhash;

  VELMORA_TRY(ix_count, r.compact("instruction count"));
  // Each instruction takes at least 3 bytes: do not trust the count for the allocation.
  m.instructions.reserve(std::min<size_t>(ix_count, r.left() / 3));
  for (size_t i = 0; i < ix_count; ++i) {
    CompiledInstruction ix;
    VELMORA_TRY(program, r.byte(fmt::format("instruction {} program index", i)));
    ix.program_index = program;
    VELMORA_TRY(accounts, r.byte_list(fmt::format("instruction {} account count", i),
                                      fmt::format("instruction {} accounts", i)));
    ix.accounts = std::move(accounts);
    VELMORA_TRY(data, r.byte_list(fmt::format("instruction {} data length", i), fmt::format("instruction {} data", i)));
    ix.data = std::move(data);
    m.instructions.push_back(std::move(ix));
  }

  // A legacy message ends after its instructions. Reading a lookup count there would report a
  // complete message as truncated.
  if (m.version) {
    VELMORA_TRY(lookup_count, r.compact("address table lookup count"));
    // The smallest lookup is a 32-byte key and two one-byte counts, 34 bytes in all, so the
    // reservation is bounded by the input that is left and not by the claimed count.
    m.address_table_lookups.reserve(std::min<size_t>(lookup_count, r.left() / (kPublicKeySize + 2)));
    for (size_t i = 0; i < lookup_count; ++i) {
      AddressTableLookup lookup;
      VELMORA_TRY(table, r.array<kPublicKeySize>(fmt::format("address table lookup {} table key", i)));
      lookup.table = table;
      VELMORA_TRY(writable, r.byte_list(fmt::format("address table lookup {} writable count", i),
                                        fmt::format("address table lookup {} writable indexes", i)));
      lookup.writable_indexes = std::move(writable);
      VELMORA_TRY(readonly, r.byte_list(fmt::format("address table lookup {} readonly count", i),
                                        fmt::format("address table lookup {} readonly indexes", i)));
      lookup.readonly_indexes = std::move(readonly);
      m.address_table_lookups.push_back(std::move(lookup));
    }
  }
  return m;
}

// The consistency rules the network applies to a message before it looks at it.
Result<void> check_message(const Message& m, size_t signature_count) {
  const auto& h = m.header;
  const size_t static_keys = m.account_keys.size();
  // Together with the next check this ensures at least one account key, which sign() relies on
  // when it compares account 0 with the wallet.
  if (h.num_required_signatures == 0) return malformed("the message requires no signature");
  // Signers and read-only unsigned accounts are separate groups within the static keys, so their
  // sum must fit: 2 signers and 3 read-only unsigned accounts need at least 5 keys.
  if (size_t{h.num_required_signatures} + h.num_readonly_unsigned > static_keys)
    return malformed(fmt::format(
        "the message header counts {} signers and {} read-only unsigned accounts but the message has {} account keys",
        h.num_required_signatures, h.num_readonly_unsigned, static_keys));
  // Equality is refused too, because account 0 pays the fee and must be writable. One signer
  // therefore allows no read-only signer, and two allow at most one.
  if (h.num_readonly_signed >= h.num_required_signatures)
    return malformed(fmt::format("the message header makes all {} signers read-only, the fee payer included",
                                 h.num_required_signatures));
  if (signature_count != h.num_required_signatures)
    return malformed(
        fmt::format("{} signatures for a message that requires {}", signature_count, h.num_required_signatures));

  // Accounts loaded from tables are numbered after the static keys. With 5 static keys and one
  // lookup that loads 2 writable and 1 read-only account, the total is 8: an instruction may use
  // account indexes 0 to 7, but its program index must be 1 to 4.
  size_t loaded = 0;
  for (size_t i = 0; i < m.address_table_lookups.size(); ++i) {
    const auto& l = m.address_table_lookups[i];
    if (l.writable_indexes.empty() && l.readonly_indexes.empty())
      return malformed(fmt::format("address table lookup {} loads no account", i));
    loaded += l.writable_indexes.size() + l.readonly_indexes.size();
  }
  const size_t total = static_keys + loaded;
  if (total > kMaxAccounts) return malformed(fmt::format("the message names {} accounts, more than {}", total, kMaxAccounts));

  for (size_t i = 0; i < m.instructions.size(); ++i) {
    const auto& ix = m.instructions[i];
    // Programs cannot come from an address table, and the fee payer is no program.
    if (ix.program_index == 0) return malformed(fmt::format("instruction {} calls the fee payer as its program", i));
    if (ix.program_index >= static_keys)
      return malformed(fmt::format("instruction {} program index {} is outside the {} account keys", i,
                                   ix.program_index, static_keys));
    for (const uint8_t a : ix.accounts)
      if (a >= total)
        return malformed(fmt::format("instruction {} account index {} is outside the {} accounts", i, a, total));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

Result<PublicKey> parse_public_key(std::string_view base58) {
  auto bytes = base58_decode(base58);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("invalid public key {:?}", base58)));
  // Text can be well-formed base58 and still decode to another length, so this check has to
  // precede the copy into the fixed 32-byte key.
  if (bytes->size() != kPublicKeySize)
    return fail("invalid public key {:?}: length {}, not {}", base58, bytes->size(), kPublicKeySize);
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<Keypair> Keypair::generate() {
  // libsodium has to be initialised before its random source is used, so a failure here ends the
  // call before a key is made.
  if (!sodium_ready()) return fail("the key library could not be initialised");
  Keypair k;
  PublicKey pk;
  crypto_sign_keypair(pk.data(), k.bytes_.data());  // the secret key is seed then public key
  return k;
}

Result<Keypair> Keypair::from_bytes(std::span<const uint8_t> bytes) {
  // The size check comes first because the derivation reads the first 32 bytes and the comparison
  // reads the 32 after them, neither with a check of its own.
  if (bytes.size() != kKeypairSize) return fail("keypair must be {} bytes, not {}", kKeypairSize, bytes.size());
  if (!sodium_ready()) return fail("the key library could not be initialised");
  PublicKey derived;
  std::array<uint8_t, kKeypairSize> expanded;
  // Derives the public key again from the seed half. The expanded output also contains the seed,
  // so it is wiped at once, before any return.
  crypto_sign_seed_keypair(derived.data(), expanded.data(), bytes.data());
  sodium_memzero(expanded.data(), expanded.size());
  // Ed25519 signing mixes the stored public half into the signature. A half that does not belong
  // to the seed would give signatures that fail verification.
  if (sodium_memcmp(derived.data(), bytes.data() + 32, kPublicKeySize) != 0) return fail("signature error");
  Keypair k;
  std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
  return k;
}

// A copy is a second full holder of the secret; each object wipes its own bytes in its destructor.
Keypair::Keypair(const Keypair& other) : bytes_(other.bytes_) {}

Keypair& Keypair::operator=(const Keypair& other) {
  bytes_ = other.bytes_;
  return *this;
}

// Moving a std::array of bytes only copies it, so the source has to be wiped explicitly. A
// moved-from keypair is all zero bytes and must not be used for signing.
Keypair::Keypair(Keypair&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

Keypair& Keypair::operator=(Keypair&& other) noexcept {
  // Without this test, a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

// sodium_memzero is used because a compiler may drop a plain memset on an object that is about to
// die.
Keypair::~Keypair() { sodium_memzero(bytes_.data(), bytes_.size()); }

PublicKey Keypair::public_key() const {
  PublicKey pk;
  std::copy(bytes_.begin() + 32, bytes_.end(), pk.begin());
  return pk;
}

std::string Keypair::public_key_base58() const { return base58_encode(std::span(bytes_).subspan(32)); }

Result<Signature> Keypair::sign(std::span<const uint8_t> message) const {
  Signature sig;
  // The length output is not requested, since a detached Ed25519 signature always has 64 bytes.
  // The key argument is the full seed-and-public layout, which is how bytes_ is stored.
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), bytes_.data()) != 0)
    return fail("the key library could not sign");
  return sig;
}

bool operator==(const Keypair& a, const Keypair& b) {
  // Compares in constant time, so the duration does not show how many leading bytes of two secrets
  // agree.
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeypairSize) == 0;
}

std::ostream& operator<<(std::ostream& os, const Keypair& keypair) {
  return os << "Keypair(" << keypair.public_key_base58() << ")";
}

// ---------------------------------------------------------------------------
// Compact-u16

Result<CompactU16> read_compact_u16(std::span<const uint8_t> bytes) {
  // Each byte adds seven bits, lowest group first. For 0xAC 0x02 the first byte gives 44 and asks
  // for another, the second adds 2 << 7 = 256, and the result is value 300 with size 2.
  uint32_t value = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= bytes.size()) return fail("truncated compact-u16");
    const uint8_t b = bytes[i];
    // A zero byte after the first adds nothing: the same value has a shorter form.
    if (b == 0 && i > 0) return fail("non-canonical compact-u16");
    // The third byte supplies only bits 14 and 15, so 0x03 is its largest value: 0xFF 0xFF 0x03 is
    // 127 + 16256 + 49152 = 65535. A set continuation bit also exceeds 0x03, which rules out a
    // fourth byte.
    if (i == 2 && b > 0x03) return fail("compact-u16 above 65535");
    value |= uint32_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return CompactU16{static_cast<uint16_t>(value), i + 1};
  }
  return fail("compact-u16 above 65535");  // unreachable: the third byte is at most 0x03
}

void append_compact_u16(std::vector<uint8_t>& out, uint16_t value) {
  uint32_t v = value;
  // The loop stops once the rest fits in seven bits, so the output is the shortest form that
  // read_compact_u16 accepts. 300 becomes 0xAC then 0x02, and 0 becomes a single zero byte.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::parse(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Transaction tx;
  VELMORA_TRY(sig_count, r.compact("signature count"));
  VELMORA_TRY(sigs, r.take(size_t{sig_count} * kSignatureSize, "signatures"));
  tx.signatures_.resize(sig_count);
  for (size_t i = 0; i < sig_count; ++i)
    std::memcpy(tx.signatures_[i].data(), sigs.data() + i * kSignatureSize, kSignatureSize);

  // Marks where the signed part begins; the signature count and signatures before it are not
  // covered by any signature.
  const size_t message_start = r.offset();
  VELMORA_TRY(message, read_message(r));
  // This must come before the message bytes are stored, because they are copied up to the end of
  // the input. Extra bytes would otherwise become part of what sign() signs.
  if (r.left() > 0)
    return malformed(fmt::format("{} after the end of the message at offset {}",
                                 r.left() == 1 ? std::string("1 byte") : fmt::format("{} bytes", r.left()), r.offset()));
  if (auto ok = check_message(message, tx.signatures_.size()); !ok) return std::unexpected(std::move(ok.error()));

  tx.message_bytes_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(message_start), bytes.end());
  tx.message_ = std::move(message);
  return tx;
}

std::vector<uint8_t> Transaction::serialize() const {
  std::vector<uint8_t> out;
  // Three bytes is the longest compact-u16, so the reservation covers every signature count.
  out.reserve(3 + signatures_.size() * kSignatureSize + message_bytes_.size());
  append_compact_u16(out, static_cast<uint16_t>(signatures_.size()));
  for (const auto& s : signatures_) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), message_bytes_.begin(), message_bytes_.end());
  return out;
}

Result<Transaction> Transaction::sign(const Keypair& wallet) const {
  const auto& h = message_.header;
  // Only one signature is written to the result, so a message that needs two signers could not be
  // completed here and is refused before the key is used.
  if (h.num_required_signatures != 1)
    return fail("transaction requires signers other than the wallet ({} required)", h.num_required_signatures);
  const PublicKey wallet_key = wallet.public_key();
  // parse() guarantees at least one account key for a message with a signer.
  if (message_.account_keys.empty() || message_.account_keys[0] != wallet_key)
    return fail("the wallet is not the transaction's fee payer (fee payer {}, wallet {})",
                message_.account_keys.empty() ? "none" : base58_encode(message_.account_keys[0]),
                wallet.public_key_base58());
  // Signs the stored bytes as received, so the signature matches exactly what serialize() writes
  // out after it.
  VELMORA_TRY(sig, wallet.sign(message_bytes_));
  Transaction out;
  // One signature matches the required count checked above, so the new transaction still satisfies
  // the rule parse() enforces. The source transaction stays unchanged.
  out.signatures_ = {sig};
  out.message_bytes_ = message_bytes_;
  out.message_ = message_;
  return out;
}

Result<std::vector<uint8_t>> sign_with(const Transaction& transaction, const Keypair& wallet) {
  // A refusal from sign() is passed on unchanged, so no bytes are produced for a transaction the
  // wallet could not sign.
  VELMORA_TRY(signed_tx, transaction.sign(wallet));
  return signed_tx.serialize();
}

#undef VELMORA_TRY

}  // namespace velmora_core::trade
