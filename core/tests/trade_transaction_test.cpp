/*
 * Checks the reading and signing of Solana transactions, the keypair type and the compact-u16
 * length coding against bytes the tests assemble themselves. TxParts holds a transaction as
 * editable fields and writes it out without checking it. A test starts from one of two valid
 * samples, changes a field or a byte, and hands the result to Transaction::parse or sign_with. The
 * wallet is a published test key, so its address and one signature are known in advance, and other
 * signatures are verified with libsodium directly.
 */
#include "trade/transaction.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "trade/base58.hpp"

namespace {

using namespace velmora_core::trade;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads two digits per byte, so "9d61" gives 0x9d and 0x61. Testing i + 1 < size skips an odd last
// digit and avoids the wrap that size() - 1 would have on empty input.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

// RFC 8032, test 1: secret key, its public key and the signature of the empty message.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr std::string_view kPublicBase58 = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";

// A keypair is stored as the 32-byte secret followed by its 32-byte public key.
std::vector<uint8_t> wallet_bytes() {
  auto b = from_hex(kSeedHex);
  auto pk = from_hex(kPublicHex);
  b.insert(b.end(), pk.begin(), pk.end());
  return b;
}

Keypair wallet() { return Keypair::from_bytes(wallet_bytes()).value(); }

// Taken from the constant and not from a Keypair, so that comparing the two tests the library.
PublicKey wallet_key() {
  PublicKey k;
  auto pk = from_hex(kPublicHex);
  std::copy(pk.begin(), pk.end(), k.begin());
  return k;
}

// Written here from the format's definition, independent of the library's writer.
void put_compact(std::vector<uint8_t>& out, size_t n) {
  // Seven bits per byte, lowest first, with the top bit set while another byte follows. 12 fits in
  // one byte, 128 becomes 80 01, 16384 becomes 80 80 01 and 65535 becomes ff ff 03. Callers stay
  // within 65535, the format's limit.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x4000) {
    out.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
    out.push_back(static_cast<uint8_t>(n >> 7));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
    out.push_back(static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7f)));
    out.push_back(static_cast<uint8_t>(n >> 14));
  }
}

// Writes no length; the caller puts one before a list and none before fixed-size fields such as
// keys.
template <typename C>
void put(std::vector<uint8_t>& out, const C& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A transaction in parts, so that a test can spoil one part.
struct TxParts {
  std::vector<Signature> signatures;
  std::optional<uint8_t> prefix;  // 0x80 | version for a versioned message
  // The number of signers, of read-only signers and of read-only accounts that do not sign.
  // Signers stand first in the keys, read-only unsigned accounts last.
  std::array<uint8_t, 3> header{1, 0, 1};
  // The fee payer is at index 0. Instructions name their program and accounts by index.
  std::vector<PublicKey> keys;
  Blockhash blockhash = filled<32>(0x33);
  std::vector<CompiledInstruction> instructions;
  // Written only when there is a prefix. Accounts loaded through these are numbered after the
  // keys.
  std::vector<AddressTableLookup> lookups;

  // The part of the transaction that gets signed. Counts are taken from the lists themselves, so a
  // spoiled field still gives a message whose lengths agree, and parse has to refuse it by its
  // values.
  std::vector<uint8_t> message() const {
    std::vector<uint8_t> m;
    // A legacy message begins with the signer count, which is below 0x80, so the top bit of the
    // first byte tells the two forms apart.
    if (prefix) m.push_back(*prefix);
    put(m, header);
    put_compact(m, keys.size());
    for (auto& k : keys) put(m, k);
    put(m, blockhash);
    put_compact(m, instructions.size());
    for (auto& ix : instructions) {
      m.push_back(ix.program_index);
      put_compact(m, ix.accounts.size());
      put(m, ix.accounts);
      put_compact(m, ix.data.size());
      put(m, ix.data);
    }
    // A legacy message ends with its instructions; even a zero lookup count would be an extra
    // byte, which parse refuses. A versioned message carries the count even when there is no
    // lookup.
    if (prefix) {
      put_compact(m, lookups.size());
      for (auto& l : lookups) {
        put(m, l.table);
        put_compact(m, l.writable_indexes.size());
        put(m, l.writable_indexes);
        put_compact(m, l.readonly_indexes.size());
        put(m, l.readonly_indexes);
      }
    }
    return m;
  }

  // With one signature the message starts at offset 1 + 64 = 65, which several tests rely on.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b;
    put_compact(b, signatures.size());
    for (auto& s : signatures) put(b, s);
    put(b, message());
    return b;
  }
};

// A legacy transfer of 1,000,000 lamports from the wallet, with a placeholder signature.
TxParts legacy_transfer() {
  TxParts t;
  t.signatures = {filled<64>(0xab)};
  // One signer; the last key, the system program, is read-only, while payer and recipient stay
  // writable.
  t.header = {1, 0, 1};
  t.keys = {wallet_key(), filled<32>(0x22), filled<32>(0x00)};  // payer, recipient, system program
  // System program instruction 2 (transfer), u32 then u64 lamports, little-endian.
  t.instructions = {{2, {0, 1}, {0x02, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0}}};
  return t;
}

// A version 0 message whose second instruction reads two accounts of an address table;
// its 128-byte data takes a two-byte length.
TxParts v0_with_lookup() {
  TxParts t;
  t.signatures = {Signature{}};
  // The top bit marks a versioned message and the low seven bits hold the version, here 0.
  t.prefix = 0x80;
  t.header = {1, 0, 1};
  t.keys = {wallet_key(), filled<32>(0x22), filled<32>(0x55)};
  std::vector<uint8_t> long_data(128);
  // No two bytes are equal, so data read from a shifted position would not match.
  for (size_t i = 0; i < long_data.size(); ++i) long_data[i] = static_cast<uint8_t>(i);
  // The three keys take indexes 0 to 2. Index 3 is then the table's writable entry 5 and index 4
  // its read-only entry 7, as a table's writable accounts are numbered first.
  t.instructions = {{2, {0, 1}, {0x07}}, {2, {0, 3, 4}, long_data}};
  t.lookups = {{filled<32>(0x44), {5}, {7}}};
  return t;
}

// ---------------------------------------------------------------------------
// Keypair

TEST(Keypair, MatchesTheEd25519ReferenceVector) {
  const auto k = wallet();
  EXPECT_EQ(k.public_key(), wallet_key());
  EXPECT_EQ(k.public_key_base58(), kPublicBase58);
  auto sig = k.sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(std::vector<uint8_t>(sig->begin(), sig->end()), from_hex(kEmptySignatureHex));
  const auto secret = k.secret_bytes();
  EXPECT_EQ(std::vector<uint8_t>(secret.begin(), secret.end()), wallet_bytes());
}

TEST(Keypair, RefusesBytesThatAreNotAMatchingPair) {
  auto bytes = wallet_bytes();
  // One flipped bit in either half is enough, because the public key derived from the secret no
  // longer equals the stored one.
  bytes[63] ^= 0x01;  // public half changed
  auto r = Keypair::from_bytes(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "signature error");

  bytes = wallet_bytes();
  bytes[0] ^= 0x01;  // secret half changed
  r = Keypair::from_bytes(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "signature error");

  bytes = wallet_bytes();
  bytes.pop_back();
  r = Keypair::from_bytes(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "keypair must be 64 bytes, not 63");
}

TEST(Keypair, GeneratedKeysSignAndReloadFromTheirBytes) {
  auto a = Keypair::generate();
  auto b = Keypair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());

  // A reload must compare equal and another key unequal, so an equality that is true for
  // everything would fail here.
  auto again = Keypair::from_bytes(a->secret_bytes());
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(*again == *a);
  EXPECT_FALSE(*again == *b);

  const std::vector<uint8_t> msg{1, 2, 3};
  auto sig = a->sign(msg);
  ASSERT_TRUE(sig);
  const auto pk = a->public_key();
  // libsodium returns 0 for a valid signature.
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), pk.data()), 0);
}

TEST(Keypair, ShowsOnlyThePublicKeyAndWipesAMovedFromCopy) {
  auto k = wallet();
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), "Keypair(" + std::string(kPublicBase58) + ")");

  Keypair moved = std::move(k);
  EXPECT_EQ(moved.public_key(), wallet_key());
  // A moved-from keypair holds no secret any more.
  for (uint8_t b : k.secret_bytes()) ASSERT_EQ(b, 0);
}

TEST(PublicKeyText, DecodesAddressesOfExactly32Bytes) {
  auto sol = parse_public_key("So11111111111111111111111111111111111111112");
  ASSERT_TRUE(sol);
  EXPECT_EQ(base58_encode(*sol), "So11111111111111111111111111111111111111112");

  // In base58 '2' is 1 and 'g' is 39, so the text is 58 + 39 = 97, a single byte. It decodes well
  // and fails by length alone.
  auto short_key = parse_public_key("2g");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().full(), "invalid public key \"2g\": length 1, not 32");

  // The base58 alphabet has no '0'. Positions count from zero.
  auto bad = parse_public_key("So0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "invalid public key \"So0\": invalid base58 character '0' at position 2");
}

// ---------------------------------------------------------------------------
// Compact-u16

TEST(CompactU16, ReadsCanonicalFormsOnly) {
  struct Case {
    std::vector<uint8_t> bytes;
    int value;  // -1: an error
    size_t size;
    const char* error;
  };
  // The accepted rows include the edges where the length changes, 0x7f, 0x80, 0x3fff and 0x4000,
  // and the maximum. 81 00 is 1 in two bytes, so a shorter form exists. ff ff 04 is 127 + 127 *
  // 128 + 4 * 16384 = 81919, too large. In the last row the third byte announces a fourth, which
  // no 16-bit value needs.
  const Case cases[] = {
      {{0x00}, 0, 1, ""},
      {{0x7f}, 0x7f, 1, ""},
      {{0x80, 0x01}, 0x80, 2, ""},
      {{0xff, 0x7f}, 0x3fff, 2, ""},
      {{0x80, 0x80, 0x01}, 0x4000, 3, ""},
      {{0xff, 0xff, 0x03}, 0xffff, 3, ""},
      {{0x05, 0xff}, 5, 1, ""},  // the bytes after the value are not read
      {{}, -1, 0, "truncated compact-u16"},
      {{0x80}, -1, 0, "truncated compact-u16"},
      {{0xff, 0xff}, -1, 0, "truncated compact-u16"},
      {{0x80, 0x00}, -1, 0, "non-canonical compact-u16"},  // 0 in two bytes
      {{0x81, 0x00}, -1, 0, "non-canonical compact-u16"},
      {{0x80, 0x80, 0x00}, -1, 0, "non-canonical compact-u16"},
      {{0xff, 0xff, 0x04}, -1, 0, "compact-u16 above 65535"},
      {{0x80, 0x80, 0x80, 0x01}, -1, 0, "compact-u16 above 65535"},  // a fourth byte
  };
  for (const auto& c : cases) {
    auto r = read_compact_u16(c.bytes);
    if (c.value < 0) {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(r.error().full(), c.error);
    } else {
      ASSERT_TRUE(r) << ::testing::PrintToString(c.bytes) << r.error().full();
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->size, c.size);
    }
  }
}

TEST(CompactU16, WriterMatchesReaderOverTheWholeRange) {
  // The counter is wider than 16 bits, as a uint16_t would wrap from 65535 to 0 and the loop would
  // not end.
  for (uint32_t v = 0; v <= 0xffff; ++v) {
    std::vector<uint8_t> out;
    append_compact_u16(out, static_cast<uint16_t>(v));
    std::vector<uint8_t> expected;
    put_compact(expected, v);
    ASSERT_EQ(out, expected) << v;
    auto r = read_compact_u16(out);
    ASSERT_TRUE(r) << v;
    ASSERT_EQ(r->value, v);
    ASSERT_EQ(r->size, out.size());
  }
}

// ---------------------------------------------------------------------------
// Reading transactions

TEST(TransactionParse, ReadsALegacyTransfer) {
  const auto parts = legacy_transfer();
  const auto bytes = parts.bytes();
  auto tx = Transaction::parse(bytes);
  ASSERT_TRUE(tx) << tx.error().full();

  ASSERT_EQ(tx->signatures().size(), 1u);
  // Parsing verifies no signature: 64 bytes of 0xab come through unchanged.
  EXPECT_EQ(tx->signatures()[0], filled<64>(0xab));
  const auto& m = tx->message();
  // A legacy message has no version at all, which is not the same as version 0.
  EXPECT_FALSE(m.version);
  EXPECT_EQ(m.header, (MessageHeader{1, 0, 1}));
  EXPECT_EQ(m.account_keys, parts.keys);
  EXPECT_EQ(m.recent_blockhash, filled<32>(0x33));
  ASSERT_EQ(m.instructions.size(), 1u);
  EXPECT_EQ(m.instructions[0], parts.instructions[0]);
  EXPECT_TRUE(m.address_table_lookups.empty());

  // The message starts right after the count byte and the one signature.
  EXPECT_EQ(std::vector<uint8_t>(tx->message_bytes().begin(), tx->message_bytes().end()),
            std::vector<uint8_t>(bytes.begin() + 65, bytes.end()));
  EXPECT_EQ(tx->serialize(), bytes);
}

TEST(TransactionParse, ReadsAVersion0MessageWithAnAddressTable) {
  const auto parts = v0_with_lookup();
  const auto bytes = parts.bytes();
  auto tx = Transaction::parse(bytes);
  ASSERT_TRUE(tx) << tx.error().full();

  const auto& m = tx->message();
  ASSERT_TRUE(m.version);
  EXPECT_EQ(*m.version, 0);
  EXPECT_EQ(m.header, (MessageHeader{1, 0, 1}));
  EXPECT_EQ(m.account_keys, parts.keys);
  EXPECT_EQ(m.instructions, parts.instructions);
  EXPECT_EQ(m.instructions[1].data.size(), 128u);
  ASSERT_EQ(m.address_table_lookups.size(), 1u);
  EXPECT_EQ(m.address_table_lookups[0], parts.lookups[0]);
  // The version byte is part of what gets signed, so the message bytes must include it.
  EXPECT_EQ(std::vector<uint8_t>(tx->message_bytes().begin(), tx->message_bytes().end()), parts.message());
  EXPECT_EQ(tx->serialize(), bytes);
}

TEST(TransactionParse, RefusesOtherMessageVersions) {
  // Without the top bit these are versions 1, 2 and 127.
  for (uint8_t prefix : {uint8_t{0x81}, uint8_t{0x82}, uint8_t{0xff}}) {
    auto parts = v0_with_lookup();
    parts.prefix = prefix;
    auto tx = Transaction::parse(parts.bytes());
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().full(), fmt::format("malformed transaction: unsupported message version {}", prefix & 0x7f));
  }
}

TEST(TransactionParse, EveryTruncationFailsCleanly) {
  for (const auto& parts : {legacy_transfer(), v0_with_lookup()}) {
    const auto bytes = parts.bytes();
    // Goes from empty input to one byte short of the whole; the full length is left out because it
    // parses.
    for (size_t len = 0; len < bytes.size(); ++len) {
      auto tx = Transaction::parse(std::span(bytes).first(len));
      ASSERT_FALSE(tx) << len;
      EXPECT_THAT(tx.error().full(), StartsWith("malformed transaction: ")) << len;
      EXPECT_THAT(tx.error().full(), HasSubstr("truncated")) << len;
    }
  }
  const auto bytes = legacy_transfer().bytes();
  auto tx = Transaction::parse(std::span(bytes).first(30));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().full(), "malformed transaction: signatures truncated at offset 1 (needs 64 bytes, 29 left)");
}

TEST(TransactionParse, RefusesBytesAfterTheMessage) {
  for (const auto& parts : {legacy_transfer(), v0_with_lookup()}) {
    auto bytes = parts.bytes();
    const size_t end = bytes.size();
    // In a legacy message a zero here could pass for an empty lookup list, so even this byte has
    // to be refused.
    bytes.push_back(0x00);
    auto tx = Transaction::parse(bytes);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().full(),
              fmt::format("malformed transaction: 1 byte after the end of the message at offset {}", end));
    bytes.push_back(0x00);
    tx = Transaction::parse(bytes);
    ASSERT_FALSE(tx);
    EXPECT_THAT(tx.error().full(), HasSubstr("2 bytes after the end of the message"));
  }
}

TEST(TransactionParse, RefusesNonCanonicalLengths) {
  // Signature count 1 written in two bytes.
  auto bytes = legacy_transfer().bytes();
  // 81 00 also decodes to 1, but only the shortest form is accepted.
  bytes[0] = 0x81;
  bytes.insert(bytes.begin() + 1, 0x00);
  auto tx = Transaction::parse(bytes);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().full(), "malformed transaction: signature count invalid at offset 0 (non-canonical compact-u16)");

  // The instruction's data length 12 written in two bytes, at the end of the message.
  auto parts = legacy_transfer();
  bytes = parts.bytes();
  // The message ends with 12 data bytes and their length stands just before them, 13 from the end.
  // The assertion below guards this sum in case the sample changes.
  const size_t data_len_at = bytes.size() - 13;
  ASSERT_EQ(bytes[data_len_at], 12);
  bytes[data_len_at] = 0x8c;
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(data_len_at) + 1, 0x00);
  tx = Transaction::parse(bytes);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().full(), fmt::format("malformed transaction: instruction 0 data length invalid at offset {} "
                                           "(non-canonical compact-u16)",
                                           data_len_at));

  // An account key count above 65535.
  bytes = legacy_transfer().bytes();
  // The count byte and one signature take 65 bytes, then come the three header bytes; a legacy
  // message has no version byte to add.
  const size_t keys_at = 65 + 3;
  ASSERT_EQ(bytes[keys_at], 3);
  // With the two bytes inserted next this reads ff ff 04, which is 81919.
  bytes[keys_at] = 0xff;
  bytes.insert(bytes.begin() + keys_at + 1, {0xff, 0x04});
  tx = Transaction::parse(bytes);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().full(), "malformed transaction: account key count invalid at offset 68 (compact-u16 above 65535)");
}

TEST(TransactionParse, RefusesInconsistentMessages) {
  struct Case {
    const char* name;
    // Builds fresh parts for each case, so one case's change does not reach the next.
    TxParts (*make)();
    void (*spoil)(TxParts&);
    const char* error;
  };
  // The limits follow from the samples. The version 0 sample has 3 keys and 2 loaded accounts, so
  // 4 is the last valid account index, while a program must be among the 3 keys even though
  // account 3 exists. The last case adds 200 + 52 accounts to those 5 and reaches 257. Header {1,
  // 0, 3} needs 1 + 3 = 4 keys and finds 3.
  const Case cases[] = {
      {"no signer", legacy_transfer,
       [](TxParts& t) {
         t.header = {0, 0, 1};
         // Cleared as well, so that the signature count agrees with the header and the missing
         // signer is the only ground for refusal.
         t.signatures.clear();
       },
       "the message requires no signature"},
      {"more signatures than signers", legacy_transfer,
       [](TxParts& t) { t.signatures.push_back(Signature{}); }, "2 signatures for a message that requires 1"},
      {"fewer signatures than signers", legacy_transfer, [](TxParts& t) { t.signatures.clear(); },
       "0 signatures for a message that requires 1"},
      {"header beyond the keys", legacy_transfer, [](TxParts& t) { t.header = {1, 0, 3}; },
       "the message header counts 1 signers and 3 read-only unsigned accounts but the message has 3 account keys"},
      {"read-only fee payer", legacy_transfer, [](TxParts& t) { t.header = {1, 1, 1}; },
       "the message header makes all 1 signers read-only, the fee payer included"},
      {"fee payer as program", legacy_transfer, [](TxParts& t) { t.instructions[0].program_index = 0; },
       "instruction 0 calls the fee payer as its program"},
      {"program outside the keys", legacy_transfer, [](TxParts& t) { t.instructions[0].program_index = 3; },
       "instruction 0 program index 3 is outside the 3 account keys"},
      {"account outside the keys", legacy_transfer, [](TxParts& t) { t.instructions[0].accounts = {0, 3}; },
       "instruction 0 account index 3 is outside the 3 accounts"},
      {"program from an address table", v0_with_lookup, [](TxParts& t) { t.instructions[1].program_index = 3; },
       "instruction 1 program index 3 is outside the 3 account keys"},
      {"account outside the tables", v0_with_lookup, [](TxParts& t) { t.instructions[1].accounts = {5}; },
       "instruction 1 account index 5 is outside the 5 accounts"},
      {"empty lookup", v0_with_lookup,
       [](TxParts& t) { t.lookups.push_back({filled<32>(0x66), {}, {}}); },
       "address table lookup 1 loads no account"},
      {"more than 256 accounts", v0_with_lookup,
       [](TxParts& t) { t.lookups.push_back({filled<32>(0x66), std::vector<uint8_t>(200), std::vector<uint8_t>(52)}); },
       "the message names 257 accounts, more than 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = c.make();
    // The unchanged parts must parse, or the error below could have another cause.
    ASSERT_TRUE(Transaction::parse(parts.bytes()));
    c.spoil(parts);
    auto tx = Transaction::parse(parts.bytes());
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().full(), std::string("malformed transaction: ") + c.error);
  }
}

// ---------------------------------------------------------------------------
// Signing

TEST(TransactionSign, SignsTheMessageWithTheWalletAsOnlySigner) {
  const auto key = wallet();
  for (const auto& parts : {legacy_transfer(), v0_with_lookup()}) {
    auto tx = Transaction::parse(parts.bytes());
    ASSERT_TRUE(tx) << tx.error().full();
    auto signed_bytes = sign_with(*tx, key);
    ASSERT_TRUE(signed_bytes) << signed_bytes.error().full();

    // Built from the parts and not from tx, so the comparison also shows that signing left the
    // message as it was.
    const auto message = parts.message();
    // The result is the whole transaction: a count byte, the wallet's signature, then the message.
    ASSERT_EQ(signed_bytes->size(), 1 + 64 + message.size());
    EXPECT_EQ((*signed_bytes)[0], 0x01);
    EXPECT_EQ(std::vector<uint8_t>(signed_bytes->begin() + 65, signed_bytes->end()), message);
    const auto pk = wallet_key();
    EXPECT_EQ(crypto_sign_verify_detached(signed_bytes->data() + 1, message.data(), message.size(), pk.data()), 0);

    // The placeholder is gone, and the result reads back as the same message.
    auto again = Transaction::parse(*signed_bytes);
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_EQ(again->signatures().size(), 1u);
    EXPECT_NE(again->signatures()[0], parts.signatures[0]);
    EXPECT_EQ(again->message(), tx->message());

    // Ed25519 is deterministic: signing again gives the same bytes.
    EXPECT_EQ(sign_with(*again, key), signed_bytes);
  }
}

TEST(TransactionSign, RefusesOtherSignersAndFeePayers) {
  const auto key = wallet();

  // A second required signer.
  auto two = legacy_transfer();
  // Signers must come first, so the new key goes in at index 1 and the program moves from 2 to 3.
  // A second signature is added to match the header. The transaction then parses, and the refusal
  // comes from sign_with.
  two.header = {2, 0, 1};
  two.keys.insert(two.keys.begin() + 1, filled<32>(0x77));
  two.instructions[0].program_index = 3;
  two.signatures.push_back(Signature{});
  auto tx = Transaction::parse(two.bytes());
  ASSERT_TRUE(tx) << tx.error().full();
  auto r = sign_with(*tx, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "transaction requires signers other than the wallet (2 required)");

  // Someone else pays the fee.
  auto other = v0_with_lookup();
  // Index 0 is the fee payer. This key now stands twice in the list, which parse accepts.
  other.keys[0] = filled<32>(0x22);
  tx = Transaction::parse(other.bytes());
  ASSERT_TRUE(tx) << tx.error().full();
  r = sign_with(*tx, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), fmt::format("the wallet is not the transaction's fee payer (fee payer {}, wallet {})",
                                          base58_encode(filled<32>(0x22)), kPublicBase58));
  // The wallet as a mere account of the message is not enough either.
  other.keys[1] = wallet_key();
  tx = Transaction::parse(other.bytes());
  ASSERT_TRUE(tx);
  EXPECT_FALSE(sign_with(*tx, key));
}

}  // namespace
