/*
 * Checks that an Error keeps its cause chain, HTTP status and body when context is added, and that
 * failed and good Results pass through the matching helper.
 */
#include <gtest/gtest.h>

#include "platform/error.hpp"

using velmora_core::Error;
using velmora_core::Result;

TEST(Error, ChainRendering) {
  Error e = Error("connection refused").context("connect ws://127.0.0.1:1").context("OKX");
  // The plain form shows just the newest context; the # form runs from that back to the first
  // message.
  EXPECT_EQ(fmt::format("{}", e), "OKX");
  EXPECT_EQ(fmt::format("{:#}", e), "OKX: connect ws://127.0.0.1:1: connection refused");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, ContextKeepsStatusAndBody) {
  Error e = Error("HTTP status 429").with_status(429, "slow down").context("quote");
  ASSERT_TRUE(e.status().has_value());
  EXPECT_EQ(*e.status(), 429);
  EXPECT_EQ(e.body(), "slow down");
}

TEST(Error, ResultHelpers) {
  Result<int> bad = velmora_core::fail("no data for {}s", 15);
  ASSERT_FALSE(bad);
  auto wrapped = velmora_core::context(std::move(bad), "feed");
  EXPECT_EQ(fmt::format("{:#}", wrapped.error()), "feed: no data for 15s");
  Result<int> good = 3;
  EXPECT_EQ(*velmora_core::context(std::move(good), "x"), 3);
}
