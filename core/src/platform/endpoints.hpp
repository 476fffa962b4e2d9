#pragma once
// Every outside address of the system in one table. The defaults are the services'
// public hosts; the TOML file named by VELMORA_ENDPOINTS may override any of them
// (flat keys, string values, e.g. `binance_ws = "ws://127.0.0.1:9001/ws"`), which is
// how tests and benchmarks point the system at servers on 127.0.0.1.
// Log target: velmora_core::endpoints.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_core::endpoints {

// The maker's host as the build sets it (VELMORA_MAKER_URL), a placeholder under the
// reserved .invalid domain unless the build names the real one.
std::string maker_default();

struct Endpoints {
  // Public best bid/ask streams.
  std::string binance_ws = "wss://stream.binance.com:9443/ws";
  std::string bybit_ws = "wss://stream.bybit.com/v5/public/spot";
  std::string mexc_ws = "wss://wbs-api.mexc.com/ws";
  std::string gate_ws = "wss://api.gateio.ws/ws/v4/";
  std::string okx_ws = "wss://ws.okx.com:8443/ws/v5/public";
  // Jupiter API bases; keyless calls go to the main host, only without a key.
  std::string jupiter_keyed = "https://api.jup.ag";
  std::string jupiter_keyless = "https://api.jup.ag";
  // Gate's currency and pair endpoints of the listing check.
  std::string gate_listing = "https://api.gateio.ws/api/v4";
  // The listing scanner's REST hosts.
  std::string binance_spot_rest = "https://api.binance.com";
  std::string binance_futures_rest = "https://fapi.binance.com";
  std::string binance_web_rest = "https://www.binance.com";
  std::string gate_rest = "https://api.gateio.ws";
  std::string mexc_rest = "https://api.mexc.com";
  std::string bybit_rest = "https://api.bybit.com";
  std::string okx_rest = "https://www.okx.com";
  // Solana.
  std::string solana_rpc = "https://api.mainnet-beta.solana.com";
  std::string explorer = "https://solscan.io";
  // The maker's download server and web site: version manifest, notices, apps page.
  std::string maker = maker_default();

  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// One overridable entry: its key in the file and whether it takes ws(s):// addresses
// (streams) or http(s):// ones (everything else).
struct Field {
  std::string_view key;
  std::string Endpoints::*member;
  bool websocket;
  // Plain http only to a loopback host (a test's fake), https everywhere else.
  bool https_off_loopback = false;
};

// Whether an address's host is a loopback one: localhost, 127.0.0.0/8 or [::1].
bool loopback_host(std::string_view address);
std::span<const Field> fields();

struct Loaded {
  Endpoints endpoints;
  std::vector<std::string> overridden;  // keys taken from the file, in file order
  // What was ignored, in file order. A malformed file leaves every default and
  // sets `invalid`; an unknown key, a value that is not a string or not an address of
  // the key's kind is ignored on its own, the rest of the file still applies.
  std::vector<std::string> problems;
  bool invalid = false;
};

// Reads TOML text; `source` names it in the problems.
Loaded parse(std::string_view toml_text, std::string_view source);

// Reads a file and logs what it ignored in one WARN line (an unreadable or malformed
// file: every default stays).
Endpoints load_file(const std::filesystem::path& path);

// The table VELMORA_ENDPOINTS asks for: the defaults when it is unset or empty.
Endpoints from_env();

// The process's table, loaded from the environment at the first call.
const Endpoints& endpoints();

}  // namespace velmora_core::endpoints
