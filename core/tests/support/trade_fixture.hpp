#pragma once
// What every test of the trade executor and task starts from: the configuration's defaults
// with its files in a temporary folder, the RPC node and the Jupiter API at the test's
// addresses, and the log filter put back after tests that change it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "jupiter.hpp"
#include "platform/log.hpp"
#include "support/temp_folder.hpp"
#include "trade/config.hpp"
#include "trade/mod.hpp"

namespace velmora_test {

class TradeTest : public ::testing::Test {
 protected:
  // Call from SetUp, once the fakes the addresses come from exist.
  void set_up_trade(const std::string& rpc_url, const std::string& jupiter_base,
                    std::optional<std::uint32_t> requests_per_minute) {
    config = velmora_core::trade::config::TradeConfig::defaults(dir.path());
    config.keypair_path = dir.path() / "wallet" / "hot-wallet.json";
    config.rpc_url = rpc_url;
    files = {dir.path() / "daily.json", dir.path() / "trade.toml"};
    jupiter = velmora_core::JupiterApi::create(std::nullopt, requests_per_minute, jupiter_base, jupiter_base);
  }
  void TearDown() override { velmora_core::log::init_from_env(); }

  TempFolder dir;
  velmora_core::trade::config::TradeConfig config;
  velmora_core::trade::ExecutorFiles files;
  std::shared_ptr<velmora_core::JupiterApi> jupiter;
};

}  // namespace velmora_test
