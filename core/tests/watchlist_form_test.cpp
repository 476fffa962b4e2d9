/*
 * Checks the text form of a watchlist in both directions: the writer's exact output, round trips
 * through the reader, and a table of texts that the reader must accept or refuse. The round trips
 * compare whole lists, so a change to the writer or the reader that the other does not follow
 * fails here. Refusals are matched by how their message starts and by the position it names.
 */
#include <gtest/gtest.h>

#include "model.hpp"

using velmora_core::Asset;
using velmora_core::JupToken;
using velmora_core::read_watchlist;
using velmora_core::write_watchlist;

TEST(WatchlistForm, WritesPrettyInDeclaredOrder) {
  std::vector<Asset> list{{"SOL", JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"}},
                          {"BTC", std::nullopt}};
  EXPECT_EQ(write_watchlist(list),
            "[\n"
            "  {\n"
            "    \"symbol\": \"SOL\",\n"
            "    \"jupiter\": {\n"
            "      \"mint\": \"So11111111111111111111111111111111111111112\",\n"
            "      \"decimals\": 9,\n"
            "      \"name\": \"Wrapped SOL\"\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"symbol\": \"BTC\",\n"
            "    \"jupiter\": null\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_watchlist({}), "[]");
  auto back = read_watchlist(write_watchlist(list));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, list);
}

// The symbol holds a quote, a backslash and a newline. Written raw, the quote alone would end the
// JSON string early, so equality after reading proves that escaping and unescaping match.
TEST(WatchlistForm, SymbolTextIsEscapedNotInterpreted) {
  std::vector<Asset> list{{"A\"B\\C\n", std::nullopt}};
  auto back = read_watchlist(write_watchlist(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

TEST(WatchlistForm, Reading) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
    const char* message_start;  // for failures
  };
  // Unknown keys are skipped, yet their values must still be valid JSON: `extra` passes while
  // `tru` fails. Two entries with the same symbol are both kept, but a repeated key inside one
  // entry is refused.
  const Case cases[] = {
      {R"([{"symbol":"BTC"}])", true, 1, ""},
      {R"([{"symbol":"BTC","jupiter":null,"extra":{"x":[1,2]}}])", true, 1, ""},
      {R"( [] )", true, 0, ""},
      {R"([{"symbol":"BTC"},{"symbol":"BTC"}])", true, 2, ""},
      {R"([{"jupiter":null}])", false, 0, "missing field `symbol`"},
      {R"([{"symbol":"JUP","jupiter":{"mint":"m","decimals":300,"name":"x"}}])", false, 0, "invalid value"},
      {R"([{"symbol":"JUP","jupiter":{"mint":"m","name":"x"}}])", false, 0, "missing field `decimals`"},
      {R"([{"symbol":"A","symbol":"B"}])", false, 0, "duplicate field `symbol`"},
      {R"([{"symbol":"A"}] x)", false, 0, "trailing characters"},
      {R"({"symbol":"A"})", false, 0, "invalid type"},
      {R"(not json)", false, 0, ""},
      {R"([{"symbol":"A","other":tru}])", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = read_watchlist(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    } else {
      // An empty message_start matches every message, so those rows check only the refusal and its
      // position.
      EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.text << " -> " << r.error().message();
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
  }
  auto only_symbol = read_watchlist(R"([{"symbol":"BTC"}])");
  ASSERT_TRUE(only_symbol);
  EXPECT_EQ((*only_symbol)[0], (Asset{"BTC", std::nullopt}));
}
