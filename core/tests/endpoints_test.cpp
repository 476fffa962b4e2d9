#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endpoints.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace ep = velmora_core::endpoints;

namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-endpoints-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> endpoint_lines(const velmora_test::LogCapture& cap, const std::string& level) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) {
    if (l.starts_with(level + " velmora_core::endpoints: ")) out.push_back(l);
  }
  return out;
}

const std::string& value_of(const ep::Endpoints& e, std::string_view key) {
  for (const auto& f : ep::fields()) {
    if (f.key == key) return e.*(f.member);
  }
  throw std::runtime_error("no such key: " + std::string(key));
}

std::string toml_string(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

TEST(Endpoints, DefaultAddressesByKey) {
  const std::pair<const char*, const char*> expected[] = {
      {"binance_ws", "wss://stream.binance.com:9443/ws"},
      {"bybit_ws", "wss://stream.bybit.com/v5/public/spot"},
      {"mexc_ws", "wss://wbs-api.mexc.com/ws"},
      {"gate_ws", "wss://api.gateio.ws/ws/v4/"},
      {"okx_ws", "wss://ws.okx.com:8443/ws/v5/public"},
      {"jupiter_keyed", "https://api.jup.ag"},
      {"jupiter_keyless", "https://api.jup.ag"},
      {"gate_listing", "https://api.gateio.ws/api/v4"},
      {"binance_spot_rest", "https://api.binance.com"},
      {"binance_futures_rest", "https://fapi.binance.com"},
      {"binance_web_rest", "https://www.binance.com"},
      {"gate_rest", "https://api.gateio.ws"},
      {"mexc_rest", "https://api.mexc.com"},
      {"bybit_rest", "https://api.bybit.com"},
      {"okx_rest", "https://www.okx.com"},
      {"solana_rpc", "https://api.mainnet-beta.solana.com"},
      {"explorer", "https://solscan.io"},
      {"maker", VELMORA_MAKER_URL},
  };
  ep::Endpoints defaults;
  ASSERT_EQ(ep::fields().size(), std::size(expected));
  std::set<std::string_view> keys;
  for (const auto& f : ep::fields()) EXPECT_TRUE(keys.insert(f.key).second) << "key twice: " << f.key;
  for (const auto& [key, address] : expected) EXPECT_EQ(value_of(defaults, key), address) << key;
}

TEST(Endpoints, EveryDefaultIsAcceptedAsItsOwnOverride) {
  // Guards the kind of each key: a stream key must take its wss default, a REST key
  // its https default.
  ep::Endpoints defaults;
  std::string text;
  for (const auto& f : ep::fields()) text += std::string(f.key) + " = " + toml_string(defaults.*(f.member)) + "\n";
  auto loaded = ep::parse(text, "all.toml");
  EXPECT_TRUE(loaded.problems.empty()) << loaded.problems.front();
  EXPECT_EQ(loaded.overridden.size(), ep::fields().size());
  EXPECT_EQ(loaded.endpoints, defaults);
}

TEST(Endpoints, FileOverridesNamedAddresses) {
  TempFolder dir;
  auto path = dir.write("endpoints.toml",
                        "# fakes on loopback\n"
                        "okx_ws = \"ws://127.0.0.1:9001/ws/v5/public\"\n"
                        "jupiter_keyed = \"http://127.0.0.1:8080\"\n"
                        "'solana_rpc' = \"https://localhost:8899\"\n"
                        "maker = \"http://127.0.0.1:8081\"\n");
  velmora_test::LogCapture cap;
  auto e = ep::load_file(path);
  EXPECT_EQ(e.okx_ws, "ws://127.0.0.1:9001/ws/v5/public");
  EXPECT_EQ(e.jupiter_keyed, "http://127.0.0.1:8080");
  EXPECT_EQ(e.solana_rpc, "https://localhost:8899");
  EXPECT_EQ(e.maker, "http://127.0.0.1:8081");
  ep::Endpoints defaults;
  EXPECT_EQ(e.binance_ws, defaults.binance_ws);
  EXPECT_EQ(e.jupiter_keyless, defaults.jupiter_keyless);
  EXPECT_TRUE(endpoint_lines(cap, "WARN").empty());
  auto info = endpoint_lines(cap, "INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "INFO velmora_core::endpoints: endpoints file " + path.string() +
                         " overrides okx_ws, jupiter_keyed, solana_rpc, maker");
}

TEST(Endpoints, BadEntriesAreIgnoredOneByOneInOneWarnLine) {
  TempFolder dir;
  auto path = dir.write("endpoints.toml",
                        "zeta_ws = \"ws://127.0.0.1:1/\"\n"        // unknown, sorts last but comes first
                        "binance_ws = 9443\n"                       // not a string
                        "gate_ws = \"ws://127.0.0.1:9002/ws/v4/\"\n"  // fine
                        "okx_rest = \"ftp://127.0.0.1/\"\n"         // wrong scheme
                        "[bybit]\n"
                        "ws = \"ws://127.0.0.1:9003\"\n");           // nested: not a flat key
  velmora_test::LogCapture cap;
  auto e = ep::load_file(path);
  ep::Endpoints defaults;
  EXPECT_EQ(e.gate_ws, "ws://127.0.0.1:9002/ws/v4/");
  EXPECT_EQ(e.binance_ws, defaults.binance_ws);
  EXPECT_EQ(e.okx_rest, defaults.okx_rest);
  EXPECT_EQ(e.bybit_ws, defaults.bybit_ws);
  auto warn = endpoint_lines(cap, "WARN");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "WARN velmora_core::endpoints: endpoints file " + path.string() +
                         " has entries that were ignored: unknown key `zeta_ws` (line 1); "
                         "`binance_ws` is not a string (line 2); "
                         "`okx_rest` is not an absolute http:// or https:// address: \"ftp://127.0.0.1/\" (line 4); "
                         "unknown key `bybit` (line 5)");
}

TEST(Endpoints, AddressesThatAreNotUsableBasesAreRejected) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"binance_ws", "ws://127.0.0.1:9001/ws", true},
      {"binance_ws", "wss://localhost/ws", true},
      {"binance_ws", "https://stream.binance.com/ws", false},  // a stream needs ws(s)
      {"binance_ws", "http://127.0.0.1:9001/ws", false},
      {"jupiter_keyed", "http://127.0.0.1:8080", true},
      {"jupiter_keyed", "HTTPS://api.jup.ag", true},
      {"jupiter_keyed", "wss://api.jup.ag", false},  // REST needs http(s)
      {"jupiter_keyed", "127.0.0.1:8080", false},
      {"jupiter_keyed", "/relative/path", false},
      {"jupiter_keyed", "", false},
      {"jupiter_keyed", "http://", false},
      {"jupiter_keyed", "http:///path", false},
      {"jupiter_keyed", "http://127.0.0.1:8080?x=1", false},
      {"jupiter_keyed", "http://127.0.0.1:8080/#top", false},
      {"jupiter_keyed", "http://user:secret@127.0.0.1:8080", false},
      {"jupiter_keyed", " http://127.0.0.1:8080", false},
      {"jupiter_keyed", "http://127.0.0.1.example", false},  // not the loopback host with a path
      {"solana_rpc", "http://[::1]:8899", true},
      // The maker's server: plain http only on this machine.
      {"maker", "https://downloads.maker.example", true},
      {"maker", "http://127.0.0.1:8081", true},
      {"maker", "http://127.8.0.1", true},
      {"maker", "http://[::1]:8081", true},
      {"maker", "http://LocalHost:8081", true},
      {"maker", "http://downloads.maker.example", false},
      {"maker", "http://10.0.0.1:8081", false},
      {"maker", "http://[::2]", false},
      {"maker", "http://127.0.0.1.example", false},
      {"maker", "ws://127.0.0.1:8081", false},
  };
  for (const auto& c : cases) {
    auto loaded = ep::parse(std::string(c.key) + " = " + toml_string(c.value) + "\n", "case.toml");
    EXPECT_FALSE(loaded.invalid);
    EXPECT_EQ(loaded.problems.empty(), c.accepted) << c.key << " = " << c.value;
    const auto& got = value_of(loaded.endpoints, c.key);
    if (c.accepted) EXPECT_EQ(got, c.value);
    else EXPECT_EQ(got, value_of(ep::Endpoints{}, c.key)) << c.value;
  }
}

TEST(Endpoints, PlainHttpMakerOffThisMachineIsRefusedWithItsReason) {
  auto loaded = ep::parse("maker = \"http://downloads.maker.example\"\n", "case.toml");
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_EQ(loaded.problems[0],
            "`maker` must be an https:// address unless its host is a loopback one: "
            "\"http://downloads.maker.example\" (line 1)");
  EXPECT_EQ(loaded.endpoints.maker, ep::maker_default());
}

TEST(Endpoints, MalformedFileKeepsEveryDefault) {
  const char* texts[] = {
      "okx_ws = \"ws://127.0.0.1:9001\"\nbinance_ws = \"ws://127.0.0.1:9002\n",  // unterminated string
      "okx_ws = \"ws://127.0.0.1:9001\"\nokx_ws = \"ws://127.0.0.1:9002\"\n",     // key given twice
      "okx_ws = \"ws://127.0.0.1:9001\"\n= \"x\"\n",
  };
  TempFolder dir;
  for (const char* text : texts) {
    auto path = dir.write("bad.toml", text);
    velmora_test::LogCapture cap;
    EXPECT_EQ(ep::load_file(path), ep::Endpoints{}) << text;
    auto warn = endpoint_lines(cap, "WARN");
    ASSERT_EQ(warn.size(), 1u) << text;
    EXPECT_TRUE(warn[0].starts_with("WARN velmora_core::endpoints: endpoints file " + path.string() +
                                    " is invalid, using the default addresses: "))
        << warn[0];
    EXPECT_NE(warn[0].find(" at line 2 column "), std::string::npos) << warn[0];
    EXPECT_TRUE(endpoint_lines(cap, "INFO").empty());
  }
}

TEST(Endpoints, UnreadableFileKeepsEveryDefault) {
  TempFolder dir;
  velmora_test::LogCapture cap;
  auto missing = dir.path() / "missing.toml";
  EXPECT_EQ(ep::load_file(missing), ep::Endpoints{});
  auto warn = endpoint_lines(cap, "WARN");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "WARN velmora_core::endpoints: could not read endpoints file " + missing.string() +
                         ": No such file or directory; using the default addresses");
}

TEST(Endpoints, EnvironmentNamesTheFile) {
  velmora_test::ScopedEnv env("VELMORA_ENDPOINTS");
  TempFolder dir;
  auto path = dir.write("e.toml", "mexc_ws = \"ws://127.0.0.1:9005/ws\"\n");

  ::unsetenv("VELMORA_ENDPOINTS");
  velmora_test::LogCapture cap;
  EXPECT_EQ(ep::from_env(), ep::Endpoints{});
  ::setenv("VELMORA_ENDPOINTS", "", 1);
  EXPECT_EQ(ep::from_env(), ep::Endpoints{});
  EXPECT_TRUE(endpoint_lines(cap, "WARN").empty());
  EXPECT_TRUE(endpoint_lines(cap, "INFO").empty());
  ::setenv("VELMORA_ENDPOINTS", path.c_str(), 1);
  EXPECT_EQ(ep::from_env().mexc_ws, "ws://127.0.0.1:9005/ws");
}
