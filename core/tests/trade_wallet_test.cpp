/*
 * Checks how a trading keypair is stored as a JSON array of 64 numbers, using real files, links,
 * pipes and folders. The fixture gives each test a fresh folder, a fresh key and a known umask;
 * the tests then create or write a wallet file, load it and compare bytes, permission bits or the
 * exact error text. A load has three outcomes: an error, success with no wallet, or success with a
 * keypair, hence the double dereference of loaded results. Umask and working folder belong to the
 * whole process, so code that changes them has to put them back.
 */
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/temp_folder.hpp"
#include "trade/transaction.hpp"
#include "trade/wallet.hpp"

namespace fs = std::filesystem;
namespace wallet = velmora_core::trade::wallet;
using velmora_core::trade::Keypair;
using velmora_test::mode_of;
using velmora_test::names_in;
using velmora_test::read_text;
using velmora_test::write_text;

namespace {

std::vector<unsigned> bytes_of(const Keypair& k) {
  auto s = k.secret_bytes();
  return {s.begin(), s.end()};
}

std::string join(const std::vector<unsigned>& values, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? sep : "") + std::to_string(values[i]);
  return out;
}

// The exact form that create writes: no white space and no newline at the end, so {1, 2} gives
// "[1,2]".
std::string file_text(const std::vector<unsigned>& values) { return "[" + join(values, ",") + "]"; }

class Wallet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed umask keeps the permission checks independent of the shell that starts the tests. It
    // is set before the assertion below, and TearDown runs even if that assertion fails, so the
    // old value is restored either way.
    old_umask_ = ::umask(022);
    auto k = Keypair::generate();
    ASSERT_TRUE(k);
    key = bytes_of(*k);
  }
  void TearDown() override { ::umask(old_umask_); }

  // Writes a wallet file with the given text and permission bits.
  fs::path put(const std::string& text, unsigned mode = 0600) {
    // The name is the same at each call, so a second put in one test replaces the earlier wallet
    // file.
    const auto p = tmp.path() / "hot-wallet.json";
    write_text(p, text);
    // Set explicitly because the umask does not apply here: 0660 asked for at creation would end
    // as 0640 under 022.
    fs::permissions(p, fs::perms(mode));
    return p;
  }
  // "(loaded)" means only that load gave no error; a path with nothing at it gives the same
  // answer.
  std::string load_error(const fs::path& p) {
    auto r = wallet::load(p);
    if (r) return "(loaded)";
    return fmt::format("{:#}", r.error());
  }

  velmora_test::TempFolder tmp;
  std::vector<unsigned> key;  // a valid keypair's 64 bytes

 private:
  mode_t old_umask_ = 0;
};

TEST_F(Wallet, CreateMakesAPrivateFileThatLoadsBackTheSameKey) {
  const auto p = tmp.path() / "new" / "deeper" / "hot-wallet.json";
  auto created = wallet::create(p);
  ASSERT_TRUE(created) << fmt::format("{:#}", created.error());
  // Neither folder exists beforehand. Under umask 022 a folder made with default bits would be
  // 0755, so 0700 shows that create narrows each level it makes.
  EXPECT_EQ(mode_of(tmp.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(p), 0600u);

  const auto text = read_text(p);
  EXPECT_EQ(text, file_text(bytes_of(*created)));
  // The longest possible text is 64 numbers of three digits, 63 commas and two brackets: 192 + 63
  // + 2 = 257 characters.
  EXPECT_LE(text.size(), wallet::kMaxFileSize);
  // One number and then 63 more, without leading zeros. The pattern would accept 999; the range is
  // covered by the comparison with the key's own bytes above.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[(0|[1-9][0-9]{0,2})(,(0|[1-9][0-9]{0,2})){63}\])"))) << text;

  auto loaded = wallet::load(p);
  ASSERT_TRUE(loaded) << fmt::format("{:#}", loaded.error());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, *created);
  EXPECT_EQ((*loaded)->public_key_base58(), created->public_key_base58());
  // No temporary file may stay behind next to the wallet.
  EXPECT_EQ(names_in(tmp.path() / "new" / "deeper"), std::vector<std::string>{"hot-wallet.json"});
}

TEST_F(Wallet, CreateSetsExactlyOwnerOnlyBitsWhateverTheUmask) {
  // The two extremes: 0000 removes nothing, while 0277 would turn a requested 0600 into 0400. Only
  // setting the bits apart from the umask gives 0600 in both passes.
  for (mode_t mask : {0000, 0277}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    // The mask in the name, w0.json and w277.json, gives each pass a new path, as create refuses
    // one that exists.
    const auto p = tmp.path() / fmt::format("w{:o}.json", mask);
    auto r = wallet::create(p);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_TRUE(wallet::load(p));
  }
  ::umask(0);
  // With umask 0 a folder made with default bits would be open to everyone.
  ASSERT_TRUE(wallet::create(tmp.path() / "open" / "hot.json"));
  EXPECT_EQ(mode_of(tmp.path() / "open"), 0700u);
}

TEST_F(Wallet, CreateNeverOverwritesAnExistingFile) {
  const auto p = tmp.path() / "hot-wallet.json";
  auto first = wallet::create(p);
  ASSERT_TRUE(first);
  const auto stored = read_text(p);
  auto second = wallet::create(p);
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{:#}", second.error()), "File exists");
  EXPECT_EQ(read_text(p), stored);
  EXPECT_EQ(**wallet::load(p), *first);

  // Any file, private or not, is left as it is.
  const auto other = put("not a wallet", 0644);
  // This put has already replaced the first wallet, so the checks on its stored text must come
  // before it.
  fs::rename(other, tmp.path() / "other.json");
  ASSERT_FALSE(wallet::create(tmp.path() / "other.json"));
  EXPECT_EQ(read_text(tmp.path() / "other.json"), "not a wallet");
  EXPECT_EQ(mode_of(tmp.path() / "other.json"), 0644u);
}

TEST_F(Wallet, CreateDoesNotFollowALinkToAFileNotYetThere) {
  const auto link = tmp.path() / "hot-wallet.json";
  // The link's target is missing, so fs::exists on the link is false although the name is taken.
  // Creating through the link would put the key in elsewhere.json.
  fs::create_symlink(tmp.path() / "elsewhere.json", link);
  auto r = wallet::create(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "File exists");
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere.json"));
}

TEST_F(Wallet, CreateInAFolderThatCannotBeWrittenFails) {
  fs::create_directory(tmp.path() / "locked");
  fs::permissions(tmp.path() / "locked", fs::perms(0555));
  // Root ignores permission bits, so the call has to run as an ordinary user. A failed ASSERT
  // inside the lambda leaves only the lambda, not the test.
  bool ran = velmora_test::as_unprivileged([&] {
    auto r = wallet::create(tmp.path() / "locked" / "hot.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), "Permission denied");
  });
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_TRUE(names_in(tmp.path() / "locked").empty());
}

TEST_F(Wallet, NothingAtThePathIsNoWallet) {
  for (const auto& p : {tmp.path() / "hot-wallet.json", tmp.path() / "missing" / "hot-wallet.json"}) {
    auto r = wallet::load(p);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    // A missing file, or a missing folder above it, is success with an empty value, so callers can
    // tell "no wallet yet" from a wallet that cannot be used.
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST_F(Wallet, AFileOthersCanReachIsRefusedUnread) {
  struct Case {
    unsigned mode;
    const char* shown;  // nullptr: loads
  };
  // Any bit for group or others refuses the file, even execute alone: 0610 & 077 is 010. The
  // owner's bits do not matter, so 0400 and 0700 load.
  const Case cases[] = {
      {0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0644, "mode 644"}, {0640, "mode 640"},
      {0604, "mode 604"}, {0660, "mode 660"}, {0610, "mode 610"}, {0601, "mode 601"}, {0777, "mode 777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto p = put(file_text(key), c.mode);
    auto r = wallet::load(p);
    if (!c.shown) {
      ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(bytes_of(**r), key);
      continue;
    }
    ASSERT_FALSE(r);
    const auto shown = p.string();
    // The path stands unquoted in the command too, which holds as long as the temporary folder's
    // path needs no shell quoting.
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              fmt::format("{} is readable by other users ({}); run: chmod 600 {}", shown, c.shown, shown));
    // The refusal only gives advice: load changes neither the mode nor the text.
    EXPECT_EQ(mode_of(p), c.mode);
    EXPECT_EQ(read_text(p), file_text(key));
  }
}

// A relative keypair_path is read from the working folder: the advice names that file, whole
// and quoted for a shell, so the command works wherever it is pasted.
TEST_F(Wallet, TheChmodAdviceForARelativePathNamesTheFileThatWasRead) {
  const auto p = put(file_text(key), 0644);
  const fs::path folder = p.parent_path();
  const fs::path before = fs::current_path();
  struct Case {
    fs::path cwd;
    fs::path relative;
  };
  const fs::path spaced = folder / "a b";
  fs::create_directories(spaced);
  // All three relative paths lead to the same file, so the message must show the same absolute
  // path, with no "." or ".." left in it.
  const Case cases[] = {
      {folder, p.filename()},
      {spaced, fs::path("..") / p.filename()},
      {spaced, fs::path(".") / ".." / "." / p.filename()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative.string());
    fs::current_path(c.cwd);
    auto r = wallet::load(c.relative);
    // Restored before the assertion, which would otherwise leave later tests in a folder that is
    // about to be removed.
    fs::current_path(before);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()), fmt::format("{} is readable by other users (mode 644); run: chmod 600 {}",
                                                          p.string(), velmora_core::shell_word(p.native())));
  }
  // A folder whose name needs quoting is quoted in the command, as it is shown elsewhere.
  const auto q = spaced / "hot wallet.json";
  velmora_test::write_text(q, file_text(key));
  fs::permissions(q, fs::perms(0644));
  fs::current_path(spaced);
  auto r = wallet::load("hot wallet.json");
  fs::current_path(before);
  ASSERT_FALSE(r);
  // Makes sure this name really needs quoting; otherwise the next check would pass with an
  // unquoted command.
  EXPECT_NE(velmora_core::shell_word(q.native()), q.string());
  EXPECT_EQ(fmt::format("{:#}", r.error()), fmt::format("{} is readable by other users (mode 644); run: chmod 600 {}",
                                                        q.string(), velmora_core::shell_word(q.native())));
}

TEST_F(Wallet, TheLooserFormLoads) {
  std::vector<unsigned> values = key;
  std::string spaced = " \n\t[ " + join(values, " ,\n  ") + "\r\n]\n\n";
  // A plus sign and leading zeros are accepted: values 7, 12 and 5 are written as "[7,+12,005".
  std::string padded = "[" + std::to_string(values[0]) + ",+" + std::to_string(values[1]) + ",00" +
                       std::to_string(values[2]);
  for (std::size_t i = 3; i < values.size(); ++i) padded += "," + std::to_string(values[i]);
  padded += "]";
  // White space around the array is trimmed by Unicode's meaning, not just ASCII's: a no-break
  // space, an ideographic space and a line separator.
  const std::string unicode_space = "\u00a0\u3000" + file_text(values) + "\u2028";
  for (const auto& text : {spaced, padded, unicode_space}) {
    SCOPED_TRACE(text);
    auto r = wallet::load(put(text));
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(bytes_of(**r), key);
  }
}

TEST_F(Wallet, AFileThatIsNotTheArrayGivesTheReadersText) {
  // The key's text with some elements replaced.
  auto with = [&](std::initializer_list<std::pair<std::size_t, std::string>> replaced) {
    std::vector<std::string> parts;
    for (auto v : key) parts.push_back(std::to_string(v));
    for (const auto& [i, text] : replaced) parts[i] = text;
    std::string out = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out + "]";
  };
  std::vector<unsigned> mismatched = key;
  // Flipping the lowest bit keeps the value within 0 to 255, so the text parses and only the check
  // that both halves belong together can fail.
  mismatched[63] ^= 1;
  std::vector<unsigned> swapped(key.begin() + 32, key.end());
  swapped.insert(swapped.end(), key.begin(), key.begin() + 32);
  std::vector<unsigned> short_key(key.begin(), key.begin() + 63);
  std::vector<unsigned> long_key = key;
  long_key.push_back(7);

  struct Case {
    std::string text;
    const char* want;
  };
  // The order of the checks shows here: UTF-8, brackets, count, elements, key. An empty array
  // counts as one empty element, and a trailing comma adds a 65th, reported as a wrong count
  // rather than an empty number. Digits are read from the left, so "300x" overflows past 255
  // before the x is reached.
  const Case cases[] = {
      {"", "Input must be a JSON array"},
      {join(key, ","), "Input must be a JSON array"},
      {"[" + join(key, ","), "Input must be a JSON array"},
      {"{\"key\":[1,2]}", "Input must be a JSON array"},
      {"[", "Input must be a JSON array"},
      {"[]", "Expected 64 elements, found 1"},
      {file_text(short_key), "Expected 64 elements, found 63"},
      {file_text(long_key), "Expected 64 elements, found 65"},
      {"[" + join(key, ",") + ",]", "Expected 64 elements, found 65"},
      {with({{5, ""}}), "cannot parse integer from empty string"},
      {with({{5, "  "}}), "cannot parse integer from empty string"},
      {with({{0, "-1"}}), "invalid digit found in string"},
      {with({{0, "1.0"}}), "invalid digit found in string"},
      {with({{0, "0x1"}}), "invalid digit found in string"},
      {with({{0, "+"}}), "invalid digit found in string"},
      {with({{0, "++1"}}), "invalid digit found in string"},
      {with({{0, "1 2"}}), "invalid digit found in string"},
      {with({{0, "\"1\""}}), "invalid digit found in string"},
      {with({{10, "256"}}), "number too large to fit in target type"},
      {with({{10, "99999999999999999999"}}), "number too large to fit in target type"},
      {with({{10, "300x"}}), "number too large to fit in target type"},
      // The first failing element decides.
      {with({{1, "256"}, {2, "x"}}), "number too large to fit in target type"},
      {with({{1, "x"}, {2, "256"}}), "invalid digit found in string"},
      {file_text(mismatched), "signature error"},
      {file_text(swapped), "signature error"},
      {"[" + join(std::vector<unsigned>(64, 0), ",") + "]", "signature error"},
      {"\xff[1]", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load_error(put(c.text)), c.want);
  }
}

TEST_F(Wallet, ParseReadsTheTextAloneWithTheSameRules) {
  auto k = wallet::parse(file_text(key));
  ASSERT_TRUE(k);
  EXPECT_EQ(bytes_of(*k), key);
  auto bad = wallet::parse("[1,2]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "Expected 64 elements, found 2");
}

TEST_F(Wallet, AFolderThatCannotBeSearchedGivesTheSystemsText) {
  const auto folder = tmp.path() / "closed";
  fs::create_directory(folder);
  write_text(folder / "hot.json", file_text(key));
  fs::permissions(folder / "hot.json", fs::perms(0600));
  // Without the search bit nothing inside can be reached, although the file itself is private.
  // This comes last because the file has to be written first.
  fs::permissions(folder, fs::perms(0600));
  std::string error;
  bool ran = velmora_test::as_unprivileged([&] { error = load_error(folder / "hot.json"); });
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  EXPECT_EQ(error, "Permission denied");
}

// A named pipe without a writer would hang the trade task: it is not read.
TEST_F(Wallet, WhatIsNoRegularFileIsRefusedUnread) {
  const auto p = tmp.path() / "hot-wallet.json";
  // Mode 0600 passes the permission rule, so the refusal can only come from the file's type.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(load_error(p), p.string() + " is not a regular file");
}

TEST_F(Wallet, AFolderAtThePathGivesTheSystemsText) {
  const auto p = tmp.path() / "hot-wallet.json";
  fs::create_directory(p);
  // Owner-only bits again, so that the answer is about the folder and not about its mode.
  fs::permissions(p, fs::perms(0700));
  EXPECT_EQ(load_error(p), "Is a directory");
}

}  // namespace

namespace {

// A sparse file costs nothing to make; its size in memory would end the app.
TEST_F(Wallet, AFileOverItsSizeIsTooLargeAndNeverRead) {
  const auto p = put(file_text(key));
  // The shift is done in uintmax_t because 200 << 30 does not fit in a 32-bit int.
  fs::resize_file(p, std::uintmax_t{200} << 30);
  EXPECT_EQ(load_error(p), p.string() + " is too large (200 GiB, at most 64 KiB)");
  EXPECT_EQ(fs::file_size(p), std::uintmax_t{200} << 30);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"hot-wallet.json"});

  // The key spread out with white space up to the limit still loads; a byte more does not.
  std::string text = file_text(key);
  // The array takes at most 257 characters, so the subtraction cannot wrap below zero.
  text.append(wallet::kReadMaxBytes - text.size(), ' ');
  put(text);
  EXPECT_EQ(load_error(p), "(loaded)");
  // One byte over the limit is worded "more than 64 KiB", as 65,537 bytes rounded to KiB would
  // read the same as the limit.
  put(text + " ");
  EXPECT_EQ(load_error(p), p.string() + " is too large (more than 64 KiB, at most 64 KiB)");
}

}  // namespace
