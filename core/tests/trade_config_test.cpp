/*
 * Checks how trade settings are loaded from trade.toml, the environment and the built-in defaults,
 * and what the user is told about it. Most tests build a home folder in a temporary directory,
 * write a settings file there, pass the paths to TradeConfig::load through a TradeConfigSources,
 * and compare the whole resulting config, the notes and often the captured log lines with expected
 * values. Two outcomes are kept apart throughout: a missing file gives silent defaults, while a
 * file that is there but cannot be used gives defaults with live trading blocked, a note and a
 * warning. The last test covers the sources taken from the real process environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endpoints.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "trade/config.hpp"

namespace fs = std::filesystem;
namespace cfg = velmora_core::trade::config;
using cfg::TradeConfig;

namespace {

// Owns a new folder under the system's temporary directory for as long as the object lives, and
// removes it with all its contents at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name it chose over the six X characters, so the template has to be a
    // writable string and is read back only after the call.
    std::string tmpl = (fs::temp_directory_path() / "velmora-trade-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overloads report failure without throwing, which matters in a destructor: an
    // exception leaving it would end the test process.
    std::error_code ec;
    // The owner's permissions are added back first, since entries cannot be listed or removed in a
    // folder that its owner may not read, write and enter.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes text as the whole content of the file, making the parent folders first. The stream is a
// temporary, so it is flushed and closed at the end of its statement, before the mode is set.
// chmod then gives exactly the mode asked for, whatever the umask or the mode of an earlier file
// at that path.
void write_file(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Replaces in place and goes on searching behind the inserted text, so a replacement that contains
// the search text is not replaced again. The search text must not be empty: an empty one matches
// at each position and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The value expected in live_blocked whenever a trade.toml is present but unusable. Comparing
// whole configs checks this wording too.
const std::string kBlocked = "live trading is refused until trade.toml is fixed and Velmora restarted";

// The tail of the note for an unknown key. It lists the keys in the same order as
// trade_config_keys().
const std::string kAccepted =
    "expected one of `keypair_path`, `rpc_url`, `max_trade_sol`, `max_daily_sol`, `max_slippage_bps`, "
    "`max_priority_fee_lamports`, `jupiter_api_key`, `jupiter_rpm`";

// A home folder with the configuration folder inside it, all in a temporary folder.
class TradeSettings : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so no test sees the files of another. The path
  // methods below derive from this folder and only compute names; the folders themselves appear
  // when a test writes something.
  TempDir root;
  fs::path home() const { return root.path() / "home"; }
  fs::path config() const { return home() / ".config" / "velmora"; }
  fs::path legacy() const { return home() / ".config" / "ostrell"; }
  fs::path settings() const { return config() / "trade.toml"; }

  // Hands the loader its inputs directly, so these tests do not depend on the real HOME or
  // JUPITER_API_KEY. An absent env_key stands for a variable that is not set, which differs from
  // one set to the empty string.
  cfg::TradeConfigSources sources(std::optional<std::string> env_key = std::nullopt) const {
    cfg::TradeConfigSources s;
    s.settings_path = settings();
    s.config_dir = config();
    s.legacy_config_dir = legacy();
    s.home = home();
    s.jupiter_api_key_env = std::move(env_key);
    return s;
  }
  TradeConfig defaults() const { return TradeConfig::defaults(config()); }
  // "$S" stands for the settings path in expected notes.
  std::string expand(std::string note) const {
    // The temporary path changes from run to run, so expected texts hold a placeholder that is
    // filled in here. All its occurrences are replaced; the permission note names the path twice.
    replace_all(note, "$S", settings().string());
    return note;
  }
  // The invalid-file note around a reader text.
  std::string invalid(const std::string& reader) const {
    return expand("$S is invalid, using defaults: " + reader);
  }
};

TEST_F(TradeSettings, DefaultsFollowTheConfigurationFolder) {
  auto d = TradeConfig::defaults(config());
  // The wallet path is the one default here that depends on the folder passed in.
  EXPECT_EQ(d.keypair_path, config() / "hot-wallet.json");
  EXPECT_EQ(d.rpc_url, velmora_core::endpoints::endpoints().solana_rpc);
  EXPECT_EQ(d.max_trade_sol, 1.0);
  EXPECT_EQ(d.max_daily_sol, 5.0);
  EXPECT_EQ(d.max_slippage_bps, 50);
  EXPECT_EQ(d.max_priority_fee_lamports, 100000u);
  EXPECT_FALSE(d.jupiter_api_key);
  EXPECT_FALSE(d.jupiter_rpm);
  // Copied into vectors so that one comparison covers count, spelling and order. The order matters
  // beyond this test: notes on hard limits follow it, not the order of the file.
  EXPECT_EQ(std::vector<std::string_view>(cfg::trade_config_keys().begin(), cfg::trade_config_keys().end()),
            (std::vector<std::string_view>{"keypair_path", "rpc_url", "max_trade_sol", "max_daily_sol",
                                           "max_slippage_bps", "max_priority_fee_lamports", "jupiter_api_key",
                                           "jupiter_rpm"}));
}

// One row of the loading table: what is on disk and in the environment, and what should come out.
// Expected settings are given as a change to the defaults, so a row names just the fields it
// affects and the whole config is still compared.
struct Case {
  const char* name;
  std::optional<std::string> file;  // absent: no trade.toml
  // Absent means the variable is not set. An empty string is a value and replaces the key of the
  // file.
  std::optional<std::string> env_key;
  // Has an effect only on rows with a file. It decides whether the note about a readable key is
  // expected.
  mode_t mode;
  std::function<void(TradeConfig&)> change;  // from the defaults to the expected settings
  // A reader text starting with "TOML parse error" is written here without its "is invalid, using
  // defaults" lead; the loop adds that, the log line and the block on live trading.
  std::vector<std::string> notes;            // "$S" is the settings path
};

// For rows that end with plain defaults: harmless files, and files refused as a whole, whose valid
// keys are dropped too.
void none(TradeConfig&) {}

TEST_F(TradeSettings, LoadsFilesAsTheTableSays) {
  // Expected when a key is in effect and group or others have some permission bit on the file. The
  // key may come from the environment and may even be empty, as rows below show, and write
  // permission alone (602) is enough. Without a key, or without a file, there is no such note.
  const std::string fee_note = "$S holds your Jupiter API key and other users can read it (mode 644); run: chmod 600 $S";
  // Columns count characters from 1: in "max_slippage_bps = 70000" the key takes 16 and " = "
  // takes 3, so the value starts at column 20. The drawn line can differ from that count. With
  // "max_daily_sol\t=\t\t" the quote is character 18, but the tabs reach stops 16, 24 and 32, so
  // the caret has 32 cells before it. Three wide characters in quotes take 3 * 2 + 2 = 8 carets.
  const Case cases[] = {
      {"no file, no key", std::nullopt, std::nullopt, 0600, none, {}},
      {"empty file", "", std::nullopt, 0600, none, {}},
      {"comments only", "# trade settings\n\n   # nothing yet\n", std::nullopt, 0600, none, {}},
      {"integer for a float", "max_trade_sol = 2\n", std::nullopt, 0600, [](TradeConfig& c) { c.max_trade_sol = 2.0; },
       {}},
      {"every key",
       "jupiter_rpm = 0\nkeypair_path = \"/srv/w.json\"\nrpc_url = \"http://127.0.0.1:8899\"\n"
       "max_trade_sol = 0.5\nmax_daily_sol = 3\nmax_slippage_bps = 120\nmax_priority_fee_lamports = 5000\n"
       "jupiter_api_key = \"k-123\"\n",
       std::nullopt, 0600,
       [](TradeConfig& c) {
         c.keypair_path = "/srv/w.json";
         c.rpc_url = "http://127.0.0.1:8899";
         c.max_trade_sol = 0.5;
         // The file gives the integer 3; a whole number is accepted where a float is expected. The
         // reverse does not hold: 2.0 for max_slippage_bps is refused further down.
         c.max_daily_sol = 3;
         c.max_slippage_bps = 120;
         c.max_priority_fee_lamports = 5000;
         c.jupiter_api_key = "k-123";
         // Zero is kept as a set value, distinct from the default, where the field is empty.
         c.jupiter_rpm = 0;
       },
       {}},
      {"limits equal to the hard limits",
       "max_trade_sol = 10.0\nmax_daily_sol = 50\nmax_slippage_bps = 300\nmax_priority_fee_lamports = 1000000\n"
       "jupiter_rpm = 4294967295\n",
       std::nullopt, 0600,
       [](TradeConfig& c) {
         // The hard limits are inclusive: a value equal to its limit is used as it is and brings
         // no note.
         c.max_trade_sol = 10;
         c.max_daily_sol = 50;
         c.max_slippage_bps = 300;
         c.max_priority_fee_lamports = 1000000;
         // The largest value of 32 bits, 2^32 - 1, which passes without a note. One more is a type
         // error and makes the whole file invalid, as the row "budget beyond u32" shows.
         c.jupiter_rpm = 4294967295u;
       },
       {}},
      {"trade size above its limit", "max_trade_sol = 12.5\n", std::nullopt, 0600,
       [](TradeConfig& c) { c.max_trade_sol = 10; }, {"max_trade_sol = 12.5 is above the hard limit; using 10"}},
      {"every limit above, in key order",
       "max_priority_fee_lamports = 2000000\nmax_slippage_bps = 301\nmax_daily_sol = 50.25\nmax_trade_sol = 20\n",
       std::nullopt, 0600,
       [](TradeConfig& c) {
         // The file lists these four keys in reverse, yet the notes come in key order. A value
         // above its limit is lowered to the limit; the file stays valid and its other settings
         // stand.
         c.max_trade_sol = 10;
         c.max_daily_sol = 50;
         c.max_slippage_bps = 300;
         c.max_priority_fee_lamports = 1000000;
       },
       {"max_trade_sol = 20 is above the hard limit; using 10", "max_daily_sol = 50.25 is above the hard limit; using 50",
        "max_slippage_bps = 301 is above the hard limit; using 300",
        "max_priority_fee_lamports = 2000000 is above the hard limit; using 1000000"}},
      // Values as a person reads them: a huge one in its shortest form, not in 301 digits.
      {"huge limits, in their shortest form",
       "max_trade_sol = 1e300\nmax_daily_sol = 1.5E+300\nmax_priority_fee_lamports = 9223372036854775807\n", std::nullopt,
       0600,
       [](TradeConfig& c) {
         // The note quotes the number as given, before it is lowered, so the number format is
         // tested here: 1.5E+300 in the file reads 1.5e300 in the note.
         c.max_trade_sol = 10;
         c.max_daily_sol = 50;
         // The largest signed 64-bit integer, 2^63 - 1. It fits u64, so it gets past the type
         // check and is then lowered like other values above the limit.
         c.max_priority_fee_lamports = 1000000;
       },
       {"max_trade_sol = 1e300 is above the hard limit; using 10", "max_daily_sol = 1.5e300 is above the hard limit; using 50",
        "max_priority_fee_lamports = 9223372036854775807 is above the hard limit; using 1000000"}},
      {"ordinary limits above, written in full", "max_trade_sol = 123456.75\nmax_daily_sol = 1e20\n", std::nullopt, 0600,
       [](TradeConfig& c) {
         // Moderate numbers are written without an exponent: 1e20 appears as 1 followed by 20
         // zeros, while 1e300 in the rows above keeps its short form.
         c.max_trade_sol = 10;
         c.max_daily_sol = 50;
       },
       {"max_trade_sol = 123456.75 is above the hard limit; using 10",
        "max_daily_sol = 100000000000000000000 is above the hard limit; using 50"}},
      {"a tiny limit passes unchanged", "max_trade_sol = 1e-300\n", std::nullopt, 0600,
       [](TradeConfig& c) { c.max_trade_sol = 1e-300; }, {}},
      {"huge float for slippage", "max_slippage_bps = 1e300\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 20\n  |\n1 | max_slippage_bps = 1e300\n  |                    ^^^^^\n"
        "invalid type: floating point `1e300`, expected u16"}},
      {"tiny float for the budget", "jupiter_rpm = 2.5e-8\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 15\n  |\n1 | jupiter_rpm = 2.5e-8\n  |               ^^^^^^\n"
        "invalid type: floating point `2.5e-8`, expected u32"}},
      {"zero limits pass", "max_trade_sol = 0\nmax_daily_sol = 0.0\n", std::nullopt, 0600,
       [](TradeConfig& c) {
         // Zero is a legal limit, written as an integer or a float. It gives the same numbers as
         // the disabled state below, but without a note.
         c.max_trade_sol = 0;
         c.max_daily_sol = 0;
       },
       {}},
      {"negative daily limit", "max_daily_sol = -1\n", std::nullopt, 0600,
       [](TradeConfig& c) {
         // The file sets only the daily limit, yet the trade limit falls from its default of 1 to
         // 0 as well: one bad SOL limit zeroes both. The file still counts as valid, so
         // live_blocked stays unset and no warning is logged.
         c.max_trade_sol = 0;
         c.max_daily_sol = 0;
       },
       {"negative or invalid SOL limits; trading disabled"}},
      {"nan size passes the hard limit", "max_trade_sol = nan\n", std::nullopt, 0600,
       [](TradeConfig& c) {
         // NaN compares false with everything, so "above 10" does not catch it and the later check
         // for invalid limits has to. The zeros also keep the config comparable, since a NaN field
         // would not equal itself.
         c.max_trade_sol = 0;
         c.max_daily_sol = 0;
       },
       {"negative or invalid SOL limits; trading disabled"}},
      {"infinite size beside a negative daily limit", "max_trade_sol = inf\nmax_daily_sol = -inf\n", std::nullopt, 0600,
       [](TradeConfig& c) {
         // Both steps act here in turn: inf is above 10 and is lowered with a note, -inf is not
         // above 50 and stays, then the check for negative limits sets both to 0 and adds the
         // second note.
         c.max_trade_sol = 0;
         c.max_daily_sol = 0;
       },
       {"max_trade_sol = inf is above the hard limit; using 10", "negative or invalid SOL limits; trading disabled"}},
      {"slippage beyond u16", "max_slippage_bps = 70000\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 20\n"
        "  |\n"
        "1 | max_slippage_bps = 70000\n"
        "  |                    ^^^^^\n"
        "invalid value: integer `70000`, expected u16"}},
      {"negative slippage", "max_slippage_bps = -1\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 20\n  |\n1 | max_slippage_bps = -1\n  |                    ^^\n"
        "invalid value: integer `-1`, expected u16"}},
      {"fraction for slippage", "max_slippage_bps = 2.0\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 20\n  |\n1 | max_slippage_bps = 2.0\n  |                    ^^^\n"
        "invalid type: floating point `2.0`, expected u16"}},
      {"negative fee", "max_priority_fee_lamports = -5\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 29\n  |\n1 | max_priority_fee_lamports = -5\n"
        "  |                             ^^\ninvalid value: integer `-5`, expected u64"}},
      {"budget beyond u32", "jupiter_rpm = 4294967296\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 15\n  |\n1 | jupiter_rpm = 4294967296\n  |               ^^^^^^^^^^\n"
        "invalid value: integer `4294967296`, expected u32"}},
      {"string for a float", "max_trade_sol = \"1\\t\\\"x\\\"\"\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 17\n  |\n1 | max_trade_sol = \"1\\t\\\"x\\\"\"\n"
        "  |                 ^^^^^^^^^^\ninvalid type: string \"1\\t\\\"x\\\"\", expected f64"}},
      {"boolean for a float, below a valid key", "max_trade_sol = 2\n\nmax_daily_sol = true\n", std::nullopt, 0600, none,
       {"TOML parse error at line 3, column 17\n  |\n3 | max_daily_sol = true\n  |                 ^^^^\n"
        "invalid type: boolean `true`, expected f64"}},
      {"date for a float", "max_daily_sol = 1979-05-27\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 17\n  |\n1 | max_daily_sol = 1979-05-27\n  |                 ^^^^^^^^^^\n"
        "invalid type: map, expected f64"}},
      {"integer for a path", "keypair_path = 5\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 16\n  |\n1 | keypair_path = 5\n  |                ^\n"
        "invalid type: integer `5`, expected path string"}},
      {"array for the address, over two lines", "rpc_url = [1,\n  2]\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 11\n  |\n1 | rpc_url = [1,\n  |           ^^^\n"
        "invalid type: sequence, expected a string"}},
      {"inline table for the budget", "jupiter_rpm = { a = 1 }\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 15\n  |\n1 | jupiter_rpm = { a = 1 }\n  |               ^^^^^^^^^\n"
        "invalid type: map, expected u32"}},
      {"misspelled key: nothing of the file is used", "max_trade_sol = 2\nmax_trade = 3\n", std::nullopt, 0600, none,
       {"TOML parse error at line 2, column 1\n  |\n2 | max_trade = *\n  | ^^^^^^^^^\nunknown field `max_trade`, " +
        kAccepted}},
      {"the first unknown key of the file is named", "zeta = 1\nalpha = 2\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 1\n  |\n1 | zeta = *\n  | ^^^^\nunknown field `zeta`, " + kAccepted}},
      {"a table is refused", "max_trade_sol = 2\n[limits]\nmax = 1\n", std::nullopt, 0600, none,
       {"TOML parse error at line 2, column 2\n  |\n2 | [limits]\n  |  ^^^^^^\nunknown field `limits`, " + kAccepted}},
      {"an array of tables is refused", "[[wallets]]\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 3\n  |\n1 | [[wallets]]\n  |   ^^^^^^^\nunknown field `wallets`, " +
        kAccepted}},
      {"a key repeated", "max_trade_sol = 1\n  max_trade_sol = 2\n", std::nullopt, 0600, none,
       {"TOML parse error at line 2, column 3\n  |\n2 |   max_trade_sol = 2\n  |   ^^^^^^^^^^^^^\n"
        "duplicate key `max_trade_sol`"}},
      // The line is shown up to the fault: what follows could be anything, a key too.
      {"not TOML: column counts characters", "rpc_url = \"\xC3\xA9t\xC3\xA9\" x\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 17\n  |\n1 | rpc_url = \"\xC3\xA9t\xC3\xA9\" *\n  |                 ^\n"
        "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'"}},
      {"not TOML on line 10 widens the gutter", std::string(9, '\n') + "max_trade_sol = 1x\n", std::nullopt, 0600, none,
       {"TOML parse error at line 10, column 18\n   |\n10 | max_trade_sol = 1*\n   |                  ^\n"
        "Error while parsing decimal integer: expected digit, saw 'x'"}},
      // The quoted line is drawn as a fixed-width block draws it: tabs expanded to stops of
      // eight columns, East Asian wide characters two columns each; the caret spans the fault.
      {"a tab before the value", "max_daily_sol =\t\"two\"\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 17\n  |\n1 | max_daily_sol = \"two\"\n  |                 ^^^^^\n"
        "invalid type: string \"two\", expected f64"}},
      {"two tabs before the value", "max_daily_sol\t=\t\t\"two\"\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 18\n  |\n1 | max_daily_sol   =               \"two\"\n"
        "  |                                 ^^^^^\ninvalid type: string \"two\", expected f64"}},
      {"a tab indent", "\tmax_daily_sol = \"two\"\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 18\n  |\n1 |         max_daily_sol = \"two\"\n"
        "  |                         ^^^^^\ninvalid type: string \"two\", expected f64"}},
      {"wide characters in the value", "max_trade_sol = \"\u4e00\u4e8c\u4e09\"\n", std::nullopt, 0600, none,
       {"TOML parse error at line 1, column 17\n  |\n1 | max_trade_sol = \"\u4e00\u4e8c\u4e09\"\n"
        "  |                 ^^^^^^^^\ninvalid type: string \"\u4e00\u4e8c\u4e09\", expected f64"}},
      {"wide characters before a syntax fault", "max_trade_sol = \"\u4e00\u4e8c\u4e09\" x\n", std::nullopt, 0600,
       none,
       {"TOML parse error at line 1, column 23\n  |\n1 | max_trade_sol = \"\u4e00\u4e8c\u4e09\" *\n"
        "  |                          ^\nError while parsing key-value pair: expected a comment or whitespace, saw 'x'"}},
      {"a wide character, then a tab before a syntax fault", "max_trade_sol = \"\u4e00\"\tx\n", std::nullopt, 0600,
       none,
       {"TOML parse error at line 1, column 21\n  |\n1 | max_trade_sol = \"\u4e00\"    *\n"
        "  |                         ^\nError while parsing key-value pair: expected a comment or whitespace, saw 'x'"}},
      {"key readable by others", "jupiter_api_key = \"k-123\"\n", std::nullopt, 0644,
       [](TradeConfig& c) { c.jupiter_api_key = "k-123"; }, {fee_note}},
      {"key readable by the group", "jupiter_api_key = \"k-123\"\n", std::nullopt, 0640,
       [](TradeConfig& c) { c.jupiter_api_key = "k-123"; },
       {"$S holds your Jupiter API key and other users can read it (mode 640); run: chmod 600 $S"}},
      {"key writable by others only", "jupiter_api_key = \"k-123\"\n", std::nullopt, 0602,
       [](TradeConfig& c) { c.jupiter_api_key = "k-123"; },
       {"$S holds your Jupiter API key and other users can read it (mode 602); run: chmod 600 $S"}},
      {"key in a private file", "jupiter_api_key = \"k-123\"\n", std::nullopt, 0600,
       [](TradeConfig& c) { c.jupiter_api_key = "k-123"; }, {}},
      {"empty key is a key", "jupiter_api_key = \"\"\n", std::nullopt, 0644,
       [](TradeConfig& c) { c.jupiter_api_key = ""; }, {fee_note}},
      {"no key, readable file", "max_trade_sol = 1\n", std::nullopt, 0644, none, {}},
      {"environment key, readable file", "max_trade_sol = 1\n", "env-key", 0644,
       [](TradeConfig& c) { c.jupiter_api_key = "env-key"; }, {fee_note}},
      {"empty environment key replaces the file's", "jupiter_api_key = \"file-key\"\n", "", 0600,
       [](TradeConfig& c) { c.jupiter_api_key = ""; }, {}},
      {"environment key, no file", std::nullopt, "env-key", 0600,
       [](TradeConfig& c) { c.jupiter_api_key = "env-key"; }, {}},
      {"environment key that is not text is ignored", "jupiter_api_key = \"file-key\"\n", "k\xFF", 0600,
       [](TradeConfig& c) { c.jupiter_api_key = "file-key"; }, {}},
      {"invalid file still gets the later steps", "bogus = 1\nmax_trade_sol = 2\n", "env-key", 0644,
       [](TradeConfig& c) { c.jupiter_api_key = "env-key"; },
       {"TOML parse error at line 1, column 1\n  |\n1 | bogus = *\n  | ^^^^^\nunknown field `bogus`, " + kAccepted,
        fee_note}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The rows share one settings path. Without this, a row that wants no file would load the file
    // of the row before it.
    fs::remove(settings(), ec);
    if (c.file) write_file(settings(), *c.file, c.mode);

    // Must exist before the load, or the warnings would be missed. It is made anew for each row,
    // so lines do not carry over.
    velmora_test::LogCapture logs;
    auto loaded = TradeConfig::load(sources(c.env_key));

    TradeConfig expected = defaults();
    c.change(expected);
    std::vector<std::string> notes;
    // An invalid file is also said in the log, and blocks live trading; the notes of a
    // valid file (hard limits, permissions) do neither.
    std::vector<std::string> warned;
    for (const auto& n : c.notes) {
      // The row's own text decides what kind of outcome is expected, so a table entry for a faulty
      // file has to start with exactly these words.
      const bool bad_file = n.starts_with("TOML parse error");
      notes.push_back(bad_file ? invalid(n) : expand(n));
      if (bad_file) {
        // The log carries the same text as the note, line breaks included, behind the level and
        // the module name.
        warned.push_back("WARN velmora_core::trade::config: " + notes.back());
        expected.live_blocked = kBlocked;
      }
    }
    // Compares live_blocked too, so a valid file that wrongly blocked live trading would fail
    // here.
    EXPECT_EQ(loaded.config, expected);
    EXPECT_EQ(loaded.notes, notes);
    // For a valid file the expected list is empty, so a stray log line also fails the row.
    EXPECT_EQ(logs.lines(), warned);
  }
}

// A trade.toml that is there but cannot be used never reads as missing: its limits may be
// tighter than the defaults, which therefore serve dry runs only.
TEST_F(TradeSettings, FileThatCannotBeUsedGivesDefaultsWithLiveBlockedANoteAndAWarning) {
  // A way to put something unusable at the settings path. A callback is needed because the rows
  // differ in kind: bad bytes, a folder, a pipe, a broken link.
  struct Unusable {
    const char* name;
    std::function<void()> make;
    std::string note;  // "$S" is the settings path
  };
  const Unusable cases[] = {
      // A Latin-1 e acute in a comment, beside limits tighter than the defaults.
      {"not UTF-8",
       [&] { write_file(settings(), "# caf\xE9 limits\nmax_trade_sol = 0.2\nmax_daily_sol = 0.5\n"); },
       "$S is invalid, using defaults: not valid UTF-8 at line 1"},
      {"not UTF-8 further down",
       [&] { write_file(settings(), "max_trade_sol = 0.2\n\nrpc_url = \"caf\xE9\"\n"); },
       "$S is invalid, using defaults: not valid UTF-8 at line 3"},
      {"unparsable",
       [&] { write_file(settings(), "max_trade_sol = 0.2\nmax_daily_sol = = 0.5\n"); },
       "$S is invalid, using defaults: TOML parse error at line 2, column 17\n  |\n2 | max_daily_sol = * ***\n"
       "  |                 ^\nError while parsing value: could not determine value type"},
      // Unreadable even by root: the path is a folder.
      {"a folder", [&] { fs::create_directories(settings()); },
       "$S cannot be read, using defaults: Is a directory"},
      // A pipe would block a plain read until a writer came.
      {"a named pipe",
       [&] {
         // mkfifo does not create parent folders, and this row may run before anything else has
         // made them.
         fs::create_directories(config());
         // A failing ASSERT returns from the lambda only, so the loop would go on and load
         // whatever is at the path.
         ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0);
       },
       "$S cannot be read, using defaults: not a regular file"},
      {"a link to nowhere",
       [&] {
         fs::create_directories(config());
         // The target is not created. The system error is the same as for a missing file, but the
         // link itself is there, so the file must count as unusable and not as absent.
         fs::create_symlink(root.path() / "missing.toml", settings());
       },
       "$S cannot be read, using defaults: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all, because an earlier row may have left a folder. A link is removed itself, without
    // following it.
    fs::remove_all(settings(), ec);
    c.make();
    velmora_test::LogCapture logs;
    auto loaded = TradeConfig::load(sources());
    TradeConfig expected = defaults();
    // Set for each row, including those whose text can be read in part: limits such as 0.2 are not
    // taken over from a file that fails.
    expected.live_blocked = kBlocked;
    EXPECT_EQ(loaded.config, expected);
    EXPECT_EQ(loaded.notes, std::vector<std::string>{expand(c.note)});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velmora_core::trade::config: " + expand(c.note)});
  }
}

// Without read permission, as an ordinary user meets it: the load runs with the file
// system ids of "nobody", which root's tests take on for one thread.
TEST_F(TradeSettings, FileWithoutReadPermissionBlocksLiveTrading) {
  // Mode 0200 lets the owner write but not read. Root would read the file all the same, which is
  // why the load below runs without root's rights.
  write_file(settings(), "max_trade_sol = 0.2\n", 0200);
  // mkdtemp makes its folder with mode 0700. Other users need to pass through it, or the load
  // would already be stopped at the folder and not at the file.
  fs::permissions(root.path(), fs::perms(0755));
  // Filled inside the callback, so it starts empty and is tested before it is read.
  std::optional<cfg::LoadedTradeConfig> loaded;
  velmora_test::LogCapture logs;
  const bool ran = velmora_test::as_unprivileged([&] { loaded = TradeConfig::load(sources()); });
  // Where the rights cannot be dropped the result would say nothing about permissions, so the test
  // is skipped rather than failed.
  if (!ran) GTEST_SKIP() << "cannot drop file permissions";
  ASSERT_TRUE(loaded);
  TradeConfig expected = defaults();
  expected.live_blocked = kBlocked;
  EXPECT_EQ(loaded->config, expected);
  const std::string note = expand("$S cannot be read, using defaults: Permission denied");
  EXPECT_EQ(loaded->notes, std::vector<std::string>{note});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN velmora_core::trade::config: " + note});
}

TEST_F(TradeSettings, MissingFileIsTheSilentDefaultsWithLiveAllowed) {
  velmora_test::LogCapture logs;
  auto loaded = TradeConfig::load(sources());
  EXPECT_EQ(loaded.config, defaults());
  // Comparing with defaults() would not notice if the defaults themselves were blocked, so this is
  // checked on its own.
  EXPECT_FALSE(loaded.config.live_blocked);
  EXPECT_TRUE(loaded.notes.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TradeSettings, HomeFolderIsExpandedInTheWalletPath) {
  // One wallet path as written in the file, and the path that should come out, with or without a
  // known home folder.
  struct Expansion {
    const char* path;
    bool with_home;
    std::string expected;  // "$H" is the home folder
  };
  // Only a "~" that is the whole first part of the path stands for the home folder. "~ana" stays
  // as it is, and so does a "~" further along. With no home folder known, "~/" is dropped and a
  // relative path remains.
  const Expansion cases[] = {
      {"~/keys/hot.json", true, "$H/keys/hot.json"},
      {"~", true, "$H"},
      {"~/keys/hot.json", false, "keys/hot.json"},
      {"~ana/keys/hot.json", true, "~ana/keys/hot.json"},
      {"keys/~/hot.json", true, "keys/~/hot.json"},
      {"./~/hot.json", true, "./~/hot.json"},
      {"/srv/~/hot.json", true, "/srv/~/hot.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(settings(), std::string("keypair_path = \"") + c.path + "\"\n");
    auto src = sources();
    // An empty path is how the sources say that no home folder is known.
    if (!c.with_home) src.home.clear();
    auto loaded = TradeConfig::load(src);
    std::string expected = c.expected;
    replace_all(expected, "$H", home().string());
    // Compared as paths, part by part, and not as raw text.
    EXPECT_EQ(loaded.config.keypair_path, fs::path(expected));
    EXPECT_TRUE(loaded.notes.empty());
  }
}

// Four steps on one pair of folders. Whether a wallet path into the older folder is redirected
// depends on whether the wallet file still exists there, so the order matters: the file is created
// in the third step, after the two steps that need it missing.
TEST_F(TradeSettings, WalletPathInTheOlderFolder) {
  const std::string moved_note = "keypair_path points into the old ~/.config/ostrell folder; using {} (update trade.toml)";
  auto note_for = [&](const fs::path& p) {
    std::string n = moved_note;
    replace_all(n, "{}", p.string());
    return n;
  };

  // Each of these traces lasts to the end of the test, so a failure in a later step prints the
  // earlier ones too; the newest names the step that failed.
  SCOPED_TRACE("missing there: moved into the configuration folder, with the note");
  write_file(settings(), "keypair_path = \"" + (legacy() / "keys" / "hot.json").string() + "\"\n");
  auto loaded = TradeConfig::load(sources());
  // The part below the older folder is kept, here "keys/hot.json". The wallet exists in neither
  // folder, so only the path is rewritten and the new place need not hold a file.
  EXPECT_EQ(loaded.config.keypair_path, config() / "keys" / "hot.json");
  EXPECT_EQ(loaded.notes, std::vector<std::string>{note_for(config() / "keys" / "hot.json")});

  SCOPED_TRACE("written with ~ and extra separators: the same folder");
  // A plain text comparison with the older folder would miss this spelling. The "~", the double
  // separator and the "." have to be resolved first.
  write_file(settings(), "keypair_path = \"~/.config//ostrell/./hot.json\"\n");
  loaded = TradeConfig::load(sources());
  EXPECT_EQ(loaded.config.keypair_path, config() / "hot.json");
  EXPECT_EQ(loaded.notes, std::vector<std::string>{note_for(config() / "hot.json")});

  SCOPED_TRACE("present there: kept without a note");
  // The content plays no part in this test; it is enough that the file exists.
  write_file(legacy() / "keys" / "hot.json", "[]");
  write_file(settings(), "keypair_path = \"" + (legacy() / "keys" / "hot.json").string() + "\"\n");
  loaded = TradeConfig::load(sources());
  EXPECT_EQ(loaded.config.keypair_path, legacy() / "keys" / "hot.json");
  EXPECT_TRUE(loaded.notes.empty());

  SCOPED_TRACE("a folder whose name only begins like the older one");
  // Folders are matched by whole path parts. A test on leading characters alone would take
  // "ostrell2" for "ostrell" and redirect the wallet.
  write_file(settings(), "keypair_path = \"" + (home() / ".config" / "ostrell2" / "hot.json").string() + "\"\n");
  loaded = TradeConfig::load(sources());
  EXPECT_EQ(loaded.config.keypair_path, home() / ".config" / "ostrell2" / "hot.json");
  EXPECT_TRUE(loaded.notes.empty());
}

TEST_F(TradeSettings, ConfigurationFolderStillTheOlderOne) {
  // The folder could not be moved: the default wallet path lies in the older folder.
  auto src = sources();
  // With both folders the same, redirecting the wallet leads back to the same path. No settings
  // file is written, so this path comes from the defaults and not from a user's setting.
  src.config_dir = legacy();
  src.settings_path = legacy() / "trade.toml";
  auto loaded = TradeConfig::load(src);
  EXPECT_EQ(loaded.config.keypair_path, legacy() / "hot-wallet.json");
  // The note appears although the path did not change, because the default wallet lies in the
  // older folder and does not exist.
  EXPECT_EQ(loaded.notes, std::vector<std::string>{"keypair_path points into the old ~/.config/ostrell folder; using " +
                                                   (legacy() / "hot-wallet.json").string() + " (update trade.toml)"});

  // Once the wallet is there, the path is accepted as it stands and the same sources load without
  // a note.
  write_file(legacy() / "hot-wallet.json", "[]");
  EXPECT_TRUE(TradeConfig::load(src).notes.empty());
}

// One file that triggers four notes, to fix the order of the steps behind them: wallet path, file
// permissions, hard limits, then the check for negative limits.
TEST_F(TradeSettings, NotesInTheirOrder) {
  // The infinite trade size is lowered to 10 first and then zeroed because the daily limit is
  // negative, so both SOL notes appear. Mode 0644 together with the key brings the permission
  // note.
  write_file(settings(), "keypair_path = \"" + (legacy() / "w.json").string() +
                             "\"\nmax_trade_sol = inf\nmax_daily_sol = -2\njupiter_api_key = \"k\"\n",
             0644);
  auto loaded = TradeConfig::load(sources());
  EXPECT_EQ(loaded.notes,
            (std::vector<std::string>{
                "keypair_path points into the old ~/.config/ostrell folder; using " + (config() / "w.json").string() +
                    " (update trade.toml)",
                expand("$S holds your Jupiter API key and other users can read it (mode 644); run: chmod 600 $S"),
                "max_trade_sol = inf is above the hard limit; using 10",
                "negative or invalid SOL limits; trading disabled"}));
  EXPECT_EQ(loaded.config.max_trade_sol, 0.0);
  EXPECT_EQ(loaded.config.max_daily_sol, 0.0);
}

// A faulty file must not put the key on screen: the reader text quotes a line of the
// file, and the notes are shown in the trade view.
TEST_F(TradeSettings, ApiKeyNeverAppearsInANote) {
  // The checks below look for its first and last pieces separately, so a note that quotes just
  // part of the key also fails.
  const std::string secret = "7f3a9c1e-55d2";
  // Puts the key, or a number in its place, wherever a quoted line could show it: in a value, as a
  // key, in a table header line, in a comment, and on lines next to the fault.
  const std::string files[] = {
      "jupiter_api_key = \"" + secret + "\n",               // string not closed
      "jupiter_api_key = " + secret + "\n",                 // not quoted
      "jupiter_api_key = 7731559\n",                        // a number
      "jupiter_key = \"" + secret + "\"\n",                 // misspelled key
      "\"jupiter api key\" = \"" + secret + "\"\n",         // misspelled, quoted
      secret + "\n",                                        // pasted on its own line
      "max_trade_sol = 1\n" + secret + "\n",
      "jupiter_api_key = \"a\"\njupiter_api_key = \"" + secret + "\"\n",  // repeated
      "jupiter_api_key = \"\"\"\n" + secret + "\\q\"\"\"\n",         // bad escape inside a multi-line string
      "[jupiter] " + secret + "\n",
      "max_trade_sol = 1 jupiter_api_key = \"" + secret + "\"\n",  // two keys on one line
      "max_trade_sol = \"1\" # key " + secret + "\n",             // in a comment
      "jupiter_api_key = \"" + secret + "\"\nbogus = 1\n",
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    write_file(settings(), f);
    auto loaded = TradeConfig::load(sources());
    // The last file has a correct key line, and its key is still not used: one unknown key makes
    // the whole file invalid.
    EXPECT_EQ(loaded.config.jupiter_api_key, std::nullopt);
    // Asserted before the loop and front(): with no notes the loop would pass without checking
    // anything, and front() on an empty vector is undefined.
    ASSERT_FALSE(loaded.notes.empty());
    for (const auto& n : loaded.notes) {
      EXPECT_EQ(n.find("7f3a"), std::string::npos) << n;
      EXPECT_EQ(n.find("55d2"), std::string::npos) << n;
      EXPECT_EQ(n.find("7731559"), std::string::npos) << n;
    }
    // Shows that the note is a real parse error, so the missing key is due to masking and not to
    // some other message.
    EXPECT_TRUE(loaded.notes.front().starts_with(invalid("TOML parse error at line "))) << loaded.notes.front();
  }

  // Masking keeps the caret under the fault.
  write_file(settings(), "jupiter_api_key = 7731559\n");
  // The value starts at column 15 + 3 + 1 = 19, and its seven digits become seven stars over seven
  // carets. The reason says just "integer", where other settings quote the number, as in "integer
  // `70000`"; quoting it here would reveal the key.
  EXPECT_EQ(TradeConfig::load(sources()).notes,
            std::vector<std::string>{invalid("TOML parse error at line 1, column 19\n  |\n1 | jupiter_api_key = *******\n"
                                             "  |                   ^^^^^^^\ninvalid type: integer, expected a string")});
}

// Uses the real process environment, so it stands outside the fixture, which passes its sources in
// by hand.
TEST(TradeSettingsProcess, SourcesComeFromTheEnvironment) {
  // Declared before the two guards, so it is destroyed after them: the folder still exists while
  // they end.
  TempDir home;
  velmora_test::ScopedEnv home_guard("HOME");
  velmora_test::ScopedEnv key_guard("JUPITER_API_KEY");
  // The process's folder resolves at its first use; keep it away from the real home.
  ::setenv("HOME", home.path().c_str(), 1);
  // Taken from the code instead of being spelled out. The folder is settled at its first use in
  // the process, so the checks below compare with whatever was settled.
  fs::path dir = cfg::config_dir();

  ::unsetenv("JUPITER_API_KEY");
  auto s = cfg::TradeConfigSources::from_process();
  EXPECT_EQ(s.settings_path, dir / "trade.toml");
  EXPECT_EQ(cfg::settings_path(), dir / "trade.toml");
  EXPECT_EQ(s.config_dir, dir);
  // The older folder is expected under the HOME set above, with its full path written out.
  EXPECT_EQ(s.legacy_config_dir, home.path() / ".config" / "ostrell");
  EXPECT_EQ(s.home, home.path());
  // An unset variable must come through as absent, so that a key in the file can still be used.
  EXPECT_EQ(s.jupiter_api_key_env, std::nullopt);
  // Without an argument, the defaults take the process's configuration folder.
  EXPECT_EQ(TradeConfig::defaults().keypair_path, dir / "hot-wallet.json");

  ::setenv("JUPITER_API_KEY", "", 1);
  // Set but empty is a value of its own: it must arrive as an empty string and not as absent,
  // since it replaces the key of the file.
  EXPECT_EQ(cfg::TradeConfigSources::from_process().jupiter_api_key_env, std::optional<std::string>(""));
  ::setenv("JUPITER_API_KEY", "abc", 1);
  EXPECT_EQ(cfg::TradeConfigSources::from_process().jupiter_api_key_env, std::optional<std::string>("abc"));
}

}  // namespace
