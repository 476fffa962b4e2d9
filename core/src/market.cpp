/*
 * Keeps the watchlist with one price engine per asset and runs the loop that drives them. run
 * starts the exchange feeds and the Jupiter poller, whose events share one queue, then waits for
 * the next ready source and handles one item per pass. Token lookups, Gate checks and file jobs
 * run as separate tasks and hand their results back through queues, so within run only the loop
 * calls Market. An edit of the list is published to the feeds and then saved; edits made while a
 * file job is out are kept and laid over its answer.
 */
#include "market.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "feeds/binance.hpp"
#include "feeds/bybit.hpp"
#include "feeds/gate.hpp"
#include "feeds/mexc.hpp"
#include "feeds/mod.hpp"
#include "feeds/okx.hpp"
#include "platform/files.hpp"
#include "platform/json_value.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "trade/config.hpp"

namespace velmora_core::market {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() { return log::get("velmora_core::market"); }

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length (an invalid
// byte counts as one unit that is not white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // A stray continuation byte (80 to BF) gets length 1 here and is returned below as U+FFFD.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x3F >> 2 = 0x0F.
  char32_t cp = b0 & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so the next call starts at the byte that broke the sequence.
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = decode_at(s, start);
    if (!is_space(cp)) break;
    start += len;
  }
  // Scan forward once more to find the end of the last non-space character.
  std::size_t end = start;
  // Walking forward keeps to character boundaries. end moves past every non-space character, so
  // inner spaces survive: " a b " gives "a b".
  for (std::size_t i = start; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    i += len;
    if (!is_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

// Upper case as Unicode maps it, as far as it matters here: ASCII letters, and the few
// characters whose upper case is ASCII (so "ß" becomes "SS" and may form a ticker). Every
// other character is kept; it is not a ticker character either way.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    switch (cp) {
      case 0xDF: out += "SS"; break;
      case 0x131: out += "I"; break;
      case 0x17F: out += "S"; break;
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      // Invalid bytes arrive as U+FFFD with length 1 and are copied unchanged, so the ticker test
      // in normalize_symbol still refuses them.
      default:
        if (cp >= 'a' && cp <= 'z') out.push_back(static_cast<char>(cp - 'a' + 'A'));
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool is_ticker_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string_view strip_dollars(std::string_view s) {
  while (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return s;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text is immutable and shared, so lists, events and running checks can hold it after the
// asset has left the watchlist.
Symbol share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The lookup task: the search, then its result back to the loop.
asio::awaitable<void> lookup_task(std::shared_ptr<JupiterApi> api, std::shared_ptr<http::Client> client,
                                  channel::QueueSender<LookupResult> results, std::string symbol) {
  // symbol is copied into the lookup, because the result below still needs it.
  auto outcome = co_await lookup_token(std::move(api), std::move(client), symbol);
  // Named, not a temporary inside co_await (see platform/coro.hpp).
  LookupResult result{std::move(symbol), std::move(outcome)};
  auto sent = co_await results.send(std::move(result));
  (void)sent;  // a coordinator that is gone discards it
}

asio::awaitable<void> poller_task(feeds::jupiter::TokensReceiver tokens, feeds::jupiter::EventSender events,
                                  std::shared_ptr<JupiterApi> api, feeds::jupiter::Options options) {
  auto outcome = co_await feeds::jupiter::run(std::move(tokens), std::move(events), std::move(api), options);
  // The end of the poller is only logged; the exchange feeds go on without it.
  if (!outcome) logger().warn("Jupiter poller stopped: {:#}", outcome.error());
}

// Starts one exchange feed as a detached task. Timings that the options leave out keep the
// defaults of RunOptions.
template <typename F>
void spawn_feed(const asio::any_io_executor& ex, F feed, const channel::WatchReceiver<SymbolList>& symbols,
                const channel::QueueSender<MarketEvent>& events, const Options& options) {
  feeds::RunOptions run_options;
  if (options.feed_read_deadline) run_options.timing.read_deadline = *options.feed_read_deadline;
  if (options.feed_keepalive) run_options.timing.keepalive = *options.feed_keepalive;
  if (options.feed_backoff_start) run_options.timing.backoff_start = *options.feed_backoff_start;
  // feed_urls is indexed by venue, so its entries must stand in Venue index order.
  run_options.url = options.feed_urls[F::VENUE.index()];
  run_options.connect.ca_file = options.ca_file;
  asio::co_spawn(ex, feeds::run(std::move(feed), symbols, events, std::move(run_options)), asio::detached);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Pure helpers

std::expected<std::string, std::string> normalize_symbol(std::string_view raw) {
  const std::string_view trimmed = trim(raw);
  // Blanks go first, then dollars, then case: " $btc " gives "BTC", while "$ btc" keeps its inner
  // blank and is refused below.
  const std::string upper = to_upper(strip_dollars(trimmed));
  // Also reached by a text of dollar signs alone.
  if (upper.empty()) return std::unexpected(std::string("Enter a symbol, e.g. BTC"));
  // Length and characters are tested on the upper-case form, because that is the text returned and
  // stored.
  if (upper.size() <= 15 && std::all_of(upper.begin(), upper.end(), is_ticker_char)) {
    if (upper == "USDT") return std::unexpected(std::string("USDT is the quote currency; every asset is priced in it"));
    return upper;
  }
  // Quotes what the user typed, with its case and dollar signs, not the converted form.
  return std::unexpected(fmt::format("\"{}\" is not a ticker symbol", trimmed));
}

// Picks the verified item with the same symbol and the highest liquidity. Id and decimals are read
// only from that winner: if either is unusable the result is none, with no fallback to the
// runner-up.
std::optional<JupToken> pick_token(std::string_view symbol, std::span<const nlohmann::json> items) {
  const nlohmann::json* best = nullptr;
  double best_liquidity = 0.0;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto verified = item.find("isVerified");
    if (verified == item.end() || !verified->is_boolean() || !verified->get<bool>()) continue;
    auto sym = item.find("symbol");
    if (sym == item.end() || !sym->is_string()) continue;
    // Listed symbols may carry dollar signs too: "$wif" matches "WIF".
    if (!equal_ascii_nocase(strip_dollars(sym->get_ref<const std::string&>()), symbol)) continue;
    auto liq = item.find("liquidity");
    if (liq == item.end() || !liq->is_number()) continue;
    const double liquidity = liq->get<double>();
    // Written as a negated >= so that a NaN is refused as well.
    if (!(liquidity >= kMinLiquidity)) continue;
    // The later of equals wins.
    if (!best || liquidity >= best_liquidity) {
      best = &item;
      best_liquidity = liquidity;
    }
  }
  if (!best) return std::nullopt;
  auto id = best->find("id");
  if (id == best->end() || !id->is_string()) return std::nullopt;
  auto dec = best->find("decimals");
  if (dec == best->end() || !dec->is_number_integer()) return std::nullopt;
  std::int64_t decimals = 0;
  // An unsigned value is tested before it is narrowed, since one above the signed 64-bit range
  // would turn negative in the conversion. The signed branch leaves negatives to the range test
  // that follows.
  if (dec->is_number_unsigned()) {
    auto u = dec->get<std::uint64_t>();
    if (u > 255) return std::nullopt;
    decimals = static_cast<std::int64_t>(u);
  } else {
    decimals = dec->get<std::int64_t>();
  }
  if (decimals < 0 || decimals > 255) return std::nullopt;
  JupToken token;
  token.mint = id->get<std::string>();
  token.decimals = static_cast<std::uint8_t>(decimals);
  auto name = best->find("name");
  // A missing or non-text name does not disqualify the token.
  if (name != best->end() && name->is_string()) token.name = name->get<std::string>();
  return token;
}

std::vector<Asset> default_watchlist() {
  return {Asset{"SOL", JupToken{"So11111111111111111111111111111111111111112", 9, "Wrapped SOL"}}};
}

std::filesystem::path watchlist_path(const std::filesystem::path& folder) { return folder / "watchlist.json"; }
std::filesystem::path watchlist_path() { return watchlist_path(trade::config::config_dir()); }

asio::awaitable<Result<std::optional<JupToken>>> lookup_token(std::shared_ptr<JupiterApi> api,
                                                              std::shared_ptr<http::Client> client,
                                                              std::string symbol) {
  // A search costs one request of the shared minute budget, so this may wait long when others have
  // used it up. The lookup has its own coroutine, so the market loop goes on meanwhile.
  co_await api->take(1);
  auto request = api->get(kSearchPath);
  request.param("query", symbol);
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto value = json::parse(response->body);
  if (!value) co_return std::unexpected(value.error().context("token search answer is not JSON"));
  // An empty array passes and gives none, meaning no such token, whereas an answer of another type
  // is a failure; finish_add reports only the failure to the user.
  if (!value->is_array()) co_return fail("token search answer is not a JSON array");
  const auto& items = value->get_ref<const nlohmann::json::array_t&>();
  co_return pick_token(symbol, items);
}

// ---------------------------------------------------------------------------------------
// Market

Market::Market(EngineSettings settings, std::shared_ptr<JupiterApi> api, channel::WatchSender<SymbolList> symbols_tx,
               channel::WatchSender<TokenList> tokens_tx, std::filesystem::path watchlist_file, Timing timing,
               listings::Settings gate_settings)
    : settings_(settings),
      api_(std::move(api)),
      symbols_tx_(std::move(symbols_tx)),
      tokens_tx_(std::move(tokens_tx)),
      file_(std::make_shared<WatchlistFile>(std::move(watchlist_file))),
      timing_(timing),
      gate_settings_(std::move(gate_settings)) {
  // Holds until the first status event of each venue; make_tracked hands these states to new
  // engines.
  venue_states_.fill(ConnState::Connecting);
}

// The pointer leads into tracked_, so adding, removing or adopting assets invalidates it. Every
// entry must have a symbol here; adopt breaks that rule for a moment and restores it before it
// calls this.
Tracked* Market::find(std::string_view symbol) {
  for (auto& t : tracked_)
    if (*t.symbol == symbol) return &t;
  return nullptr;
}

void Market::load(LoadedWatchlist loaded) {
  // Takes the same path as a worker's answer, so loaded_ is set and earlier edits are laid on top.
  FileAnswer answer{FileAnswer::Kind::Loaded, file_->load(std::move(loaded)), std::nullopt, std::nullopt,
                    file_->notes()};
  on_file_answer(std::move(answer));
}

// Must come before load_file if the first read is to run on the worker; without a worker run_file
// does its jobs in place.
void Market::use_worker(std::shared_ptr<files::FileWorker> worker, channel::QueueSender<FileAnswer> answers) {
  worker_ = std::move(worker);
  answers_ = std::move(answers);
}

std::string Market::folder_shown() const { return lossy_utf8(file_->path().parent_path().native()); }

void Market::run_file(std::function<FileAnswer(WatchlistFile&)> job) {
  if (!worker_) {
    // Here the answer is handled before run_file returns, so a caller has to set its own state,
    // such as save_out_, beforehand.
    on_file_answer(job(*file_));
    return;
  }
  // An earlier start is kept, so the wait is measured from the job that has been out longest.
  if (!file_waiting_since_) file_waiting_since_ = engine::Clock::now();
  // The closure owns its share of the file, the job and the sender, so the worker's thread touches
  // no member of Market.
  worker_->post(
      [file = file_, job = std::move(job), answers = answers_]() mutable {
        FileAnswer answer;
        // An exception becomes an answer as well: a save without one would leave save_out_ set,
        // and every later save would merely be noted.
        try {
          answer = job(*file);
        } catch (const std::exception& e) {
          // Never silent: the loop says it, and the next save tries again.
          answer.failure = fmt::format("could not save the watchlist: {}", e.what());
          answer.notes = file->notes();
        }
        // Room for every job out; a coordinator that is gone drops it.
        (void)answers.try_send(std::move(answer));
      },
      files::FileWorker::Kind::Write);
}

void Market::load_file() {
  run_file([](WatchlistFile& file) {
    auto assets = file.load(load_watchlist(file.path()));
    return FileAnswer{FileAnswer::Kind::Loaded, std::move(assets), std::nullopt, std::nullopt, file.notes()};
  });
}

void Market::on_file_answer(FileAnswer answer) {
  if (answer.kind == FileAnswer::Kind::Loaded) loaded_ = true;
  else save_out_ = false;
  // The next job, if any, has been at it since about now.
  if (save_out_ || !loaded_) file_waiting_since_ = engine::Clock::now();
  else file_waiting_since_.reset();
  if (hung_status_) {
    // What the answer says (saved, or why not) takes its place.
    if (status_ == hung_status_) clear_status();
    // Reset even if another message has replaced the text, so that a later hang is worded and
    // logged anew.
    hung_status_.reset();
  }
  file_notes_ = std::move(answer.notes);
  // Edits made while the job was out go on top of what it gives.
  if (answer.kind == FileAnswer::Kind::Loaded) {
    // edits_ is applied but not emptied: the changes are not in the file yet, and the save that
    // follows takes them there.
    adopt(apply_edits(std::move(answer.assets), edits_));
    // The exchange empties the wish before it is tried, so it counts once. With loaded_ now set,
    // select drops a symbol that the list lacks.
    if (select_once_loaded_) select(*std::exchange(select_once_loaded_, std::nullopt));
  } else if (answer.merged) adopt(apply_edits(std::move(*answer.merged), edits_));
  // Comes after select, which clears the status when it finds the symbol; the other way round the
  // failure could vanish unseen.
  if (answer.failure) set_status(std::move(*answer.failure));
  // All saves asked for while a job was out collapse into this one, which writes the list as it
  // stands now.
  if (save_again_ && loaded_ && !save_out_) {
    save_again_ = false;
    save();
  }
}

void Market::check_file_wait(Instant now) {
  // An unset start means that no file job is awaited.
  if (!file_waiting_since_ || now - *file_waiting_since_ < timing_.file_bound) return;
  // The text is made and logged once per hang; later calls only show it again when no other
  // message is up.
  if (!hung_status_) {
    hung_status_ = loaded_ ? fmt::format("{} does not answer; the watchlist is kept in memory and saved once it answers",
                                         folder_shown())
                           : fmt::format("{} does not answer; the watchlist is read from it once it answers, and "
                                         "changes are kept in memory meanwhile",
                                         folder_shown());
    logger().warn("{}", *hung_status_);
    set_status(*hung_status_, true);
  } else if (!status_) {
    // Still true after another message came and went.
    set_status(*hung_status_, true);
  }
}

Tracked Market::make_tracked(Asset asset) const {
  Engine engine(settings_);
  // A new engine has seen no events, so the last known state of every venue is replayed; otherwise
  // it would learn of a connection only at the next change.
  for (Venue v : Venue::ALL) engine.on_event(MarketEvent::status(v, venue_states_[v.index()]));
  // republish_lists leaves an asset without a token out of the poller's list, so no Jupiter quote
  // will come for it.
  if (!asset.jupiter) engine.set_disabled(Venue::Jupiter, true);
  // Must precede the return, which moves asset away.
  Symbol symbol = share(asset.symbol);
  return Tracked{std::move(asset), std::move(symbol), std::move(engine), std::nullopt};
}

void Market::track(Asset asset) { tracked_.push_back(make_tracked(std::move(asset))); }

void Market::adopt(std::vector<Asset> assets) {
  std::vector<Asset> before;
  before.reserve(tracked_.size());
  for (const auto& t : tracked_) before.push_back(t.asset);
  // An unchanged list is not published again.
  if (assets == before) return;
  std::vector<Tracked> next;
  next.reserve(assets.size());
  for (auto& asset : assets) {
    // An entry as it was keeps its engine (prices, event log, Gate state).
    auto same = std::find_if(tracked_.begin(), tracked_.end(),
                             [&](const Tracked& t) { return t.symbol && t.asset == asset; });
    if (same != tracked_.end()) {
      next.push_back(std::move(*same));
      // The null symbol marks the entry as used up, so a duplicate in assets gets an engine of its
      // own instead of a moved-from one.
      same->symbol.reset();
    } else {
      // An asset that compares unequal starts afresh, without prices or Gate state, even if its
      // symbol was tracked before.
      next.push_back(make_tracked(std::move(asset)));
    }
  }
  // Must happen before find, which dereferences every symbol and would meet the nulls left above.
  tracked_ = std::move(next);
  if (selected_) {
    const Tracked* t = find(*selected_);
    // The selection follows the symbol into the new list. If the symbol is gone, the first entry
    // takes over, or nothing when the list is empty.
    selected_ = t ? t->symbol : tracked_.empty() ? nullptr : tracked_.front().symbol;
  } else if (!tracked_.empty()) {
    selected_ = tracked_.front().symbol;
  }
  republish_lists();
}

// A lasting message survives the end of an add; finish_add clears the others. refused_ belongs to
// the message of refuse_full, so any new text empties it.
void Market::set_status(std::string text, bool lasting) {
  status_ = std::move(text);
  status_lasting_ = lasting;
  refused_.clear();
}

void Market::clear_status() {
  status_.reset();
  status_lasting_ = false;
  refused_.clear();
}

void Market::refuse_full(std::string symbol) {
  logger().info("{} not added: too many symbols waiting", symbol);
  // Taken out first because set_status clears refused_, and put back afterwards, so the next
  // refusal extends the same message: first "AAA not added", then "AAA, BBB not added".
  auto refused = std::move(refused_);
  if (std::find(refused.begin(), refused.end(), symbol) == refused.end()) refused.push_back(std::move(symbol));
  // Typed during the adds, so it stays once they are done.
  set_status(fmt::format("{} not added: too many symbols waiting", fmt::join(refused, ", ")), true);
  refused_ = std::move(refused);
}

// Gives the symbol whose lookup the caller must start, or none when there is nothing to start.
// adding_ stays set until finish_add, so each symbol returned must lead to that call, or later
// adds would wait for good.
std::optional<std::string> Market::begin_add(std::string_view raw, bool queue) {
  const bool busy = adding_.has_value();
  // Without queue the text is turned away before it is even checked.
  if (busy && !queue) {
    set_status("Still adding the previous symbol");
    return std::nullopt;
  }
  // What is said of a text typed during an add stays once that add is done: the user may
  // have typed several before looking.
  auto symbol = normalize_symbol(raw);
  if (!symbol) {
    set_status(std::move(symbol.error()), busy);
    return std::nullopt;
  }
  if (Tracked* t = find(*symbol)) {
    set_status(fmt::format("{} is already in the list", *symbol), busy);
    // An add of a known symbol acts as a selection.
    selected_ = t->symbol;
    return std::nullopt;
  }
  if (busy) {
    if (*symbol == *adding_) {
      set_status(fmt::format("{} is already being added", *symbol));
    } else if (std::find(waiting_.begin(), waiting_.end(), *symbol) != waiting_.end()) {
      set_status(fmt::format("{} is already waiting", *symbol));
    } else if (waiting_.size() >= kWaitingCapacity) {
      refuse_full(std::move(*symbol));
    } else {
      // Reached only by a normalized symbol that is not tracked, being added or waiting already,
      // so the queue holds no duplicates.
      waiting_.push_back(std::move(*symbol));
    }
    return std::nullopt;
  }
  clear_status();
  adding_ = *symbol;
  return symbol.value();
}

// Ends the add that begin_add started and gives the next waiting symbol, whose lookup the caller
// must start in turn.
std::optional<std::string> Market::finish_add(const std::string& symbol, Result<std::optional<JupToken>> outcome) {
  adding_.reset();
  // Messages about texts typed during the add are lasting and stay.
  if (!status_lasting_) clear_status();
  std::optional<JupToken> token;
  // A failed lookup does not stop the add: the asset is tracked on the exchanges alone. A lookup
  // that found no token leads to the same entry, but without a message.
  if (!outcome) {
    // Kept while the symbols waiting after it are added.
    set_status(fmt::format("{} added without Jupiter: token lookup failed ({:#})", symbol, outcome.error()), true);
  } else {
    token = std::move(*outcome);
  }
  logger().info("watching {} ({})", symbol, token ? fmt::format("Jupiter: {}", token->name) : "no Solana token");
  // Recorded so that the answer of a file job still out cannot undo the add. The token is copied
  // here because the next line moves it.
  edits_.push_back(WatchlistEdit{true, Asset{symbol, token}});
  track(Asset{symbol, std::move(token)});
  selected_ = tracked_.back().symbol;
  republish_lists();
  save();
  while (!waiting_.empty()) {
    std::string next = std::move(waiting_.front());
    waiting_.pop_front();
    // It may have joined the list meanwhile, with a watchlist file read again.
    if (find(next)) continue;
    adding_ = std::move(next);
    return adding_;
  }
  return std::nullopt;
}

void Market::remove(std::string_view symbol) {
  clear_status();
  // An own copy, since symbol may view the string of the very entry erased below.
  const std::string text(symbol);
  // Recorded even if no such asset is tracked: before the load has answered, the entry may exist
  // in the file only.
  edits_.push_back(WatchlistEdit{false, Asset{text, std::nullopt}});
  std::erase_if(tracked_, [&](const Tracked& t) { return *t.symbol == text; });
  if (selected_ && *selected_ == text) selected_ = tracked_.empty() ? nullptr : tracked_.front().symbol;
  republish_lists();
  save();
}

void Market::select(std::string_view symbol) {
  if (Tracked* t = find(symbol)) {
    selected_ = t->symbol;
    clear_status();
  } else if (!loaded_) {
    // Perhaps in the file, which has not answered yet.
    select_once_loaded_ = std::string(symbol);
  }
}

void Market::route(const MarketEvent& event) {
  if (const auto* status = std::get_if<MarketEvent::Status>(&event.value)) {
    // Remembered for assets added later; the engines tracked now get the event itself.
    venue_states_[status->venue.index()] = status->state;
    for (auto& t : tracked_) t.engine.on_event(event);
    return;
  }
  const auto& quote = std::get<MarketEvent::Quote>(event.value);
  if (!quote.symbol) return;
  // A quote concerns one asset. One that arrives after its asset was removed finds no engine and
  // is dropped.
  if (Tracked* t = find(*quote.symbol)) t->engine.on_event(event);
}

// Must follow every change of tracked_, because the feeds and the poller know the list only from
// what is sent here.
void Market::republish_lists() {
  SymbolList symbols;
  symbols.reserve(tracked_.size());
  TokenList tokens;
  for (const auto& t : tracked_) {
    symbols.push_back(t.symbol);
    if (t.asset.jupiter) tokens.push_back(feeds::jupiter::TokenEntry{t.symbol, *t.asset.jupiter});
  }
  symbols_tx_.send(std::move(symbols));
  // Each engine is told how long one round over all tokens takes: at 60 requests a minute a turn
  // is 2.4 s, so five tokens give 12 s. The minimum of 1 avoids a zero interval when there is no
  // token.
  const auto refresh = api_->feed_poll_every() * static_cast<long>(std::max<std::size_t>(1, tokens.size()));
  for (auto& t : tracked_) t.engine.set_jupiter_refresh(refresh);
  // Sent last, since the move empties tokens and its size is needed above.
  tokens_tx_.send(std::move(tokens));
}

void Market::save() {
  // Until the load is in, a save would replace entries it has not read yet.
  if (!loaded_ || save_out_) {
    // The request is not lost: on_file_answer repeats the save once the awaited job has answered.
    save_again_ = true;
    return;
  }
  std::vector<Asset> assets;
  assets.reserve(tracked_.size());
  for (const auto& t : tracked_) assets.push_back(t.asset);
  // Set before run_file, which without a worker handles the answer at once and clears the flag
  // again.
  save_out_ = true;
  // List and edits are handed over by value as one consistent state. The exchange empties edits_,
  // so what it gathers from now on is exactly what this save does not contain.
  run_file([assets = std::move(assets), edits = std::exchange(edits_, {})](WatchlistFile& file) {
    // Replayed in the order they were made, so for a symbol added and then removed the removal
    // comes last.
    for (const auto& edit : edits) {
      if (edit.added) file.added(edit.asset);
      else file.removed(edit.asset.symbol);
    }
    auto saved = file.save(assets);
    return FileAnswer{FileAnswer::Kind::Saved, {}, std::move(saved.merged), std::move(saved.failure), file.notes()};
  });
}

void Market::check_gate(const asio::any_io_executor& ex, const std::shared_ptr<http::Client>& client,
                        const channel::QueueSender<GateResult>& results) {
  for (const auto& t : tracked_) {
    // Trading ends the checks for an asset; every other state, and none yet, is asked again.
    if (t.gate && t.gate->is<GateListing::Trading>()) continue;
    // The insert fails while a check for the symbol is still out, so a slow answer does not pile
    // up requests. on_gate takes the symbol out again, so every result has to reach it.
    if (!pending_gate_.insert(*t.symbol).second) continue;
    asio::co_spawn(ex, listings::check_task(client, t.symbol, results, gate_settings_), asio::detached);
  }
}

void Market::on_gate(const Symbol& symbol, const Result<GateListing>& outcome) {
  if (!symbol) return;
  // Done before the asset is looked up, so that a symbol removed during its check can be checked
  // again when it returns.
  pending_gate_.erase(*symbol);
  Tracked* t = find(*symbol);
  if (!t) return;
  // A failure leaves the last known state in place, and the next tick asks again unless that state
  // is Trading.
  if (!outcome) {
    logger().warn("Gate listing check for {} failed: {:#}", *symbol, outcome.error());
    return;
  }
  const GateListing& listing = *outcome;
  // An unchanged state makes no event. The first answer is announced only if the pair is not
  // trading yet, so coins listed long ago stay quiet.
  if (t->gate) {
    if (*t->gate != listing)
      t->engine.push_event(EventKind::Listing,
                           fmt::format("{}: {} (was: {})", *symbol, listing.describe(), t->gate->short_text()));
  } else if (!listing.is<GateListing::Trading>()) {
    t->engine.push_event(EventKind::Listing, fmt::format("{}: {}; checking every {} s", *symbol, listing.describe(),
                                                         timing_.gate_seconds()));
  }
  // Assigned last, because the event text above quotes the old state.
  t->gate = listing;
}

MarketSnapshot Market::snapshot(Instant now) {
  MarketSnapshot out;
  out.assets.reserve(tracked_.size());
  bool have_view = false;
  for (auto& t : tracked_) {
    // Every engine is ticked, selected or not, since each one contributes a summary.
    t.engine.tick(now);
    // Only the selected asset gets the full snapshot; have_view stops the search after the first
    // match.
    if (!have_view && selected_ && *selected_ == *t.symbol) {
      out.snapshot = t.engine.snapshot(now);
      have_view = true;
    }
    const auto summary = t.engine.summary(now);
    out.assets.push_back(AssetSummary{t.asset.symbol, t.asset.jupiter, t.gate, summary.mid, summary.best_gross_bps,
                                      summary.fresh_venues, summary.listed_venues});
  }
  if (selected_) out.selected = *selected_;
  out.adding = adding_;
  out.waiting.assign(waiting_.begin(), waiting_.end());
  out.status = status_;
  out.file_notes = file_notes_;
  return out;
}

// ---------------------------------------------------------------------------------------
// The loop

asio::awaitable<Result<void>> run(EngineSettings settings, std::shared_ptr<JupiterApi> api,
                                  channel::QueueReceiver<MarketCmd> commands,
                                  channel::WatchSender<MarketSnapshot> snapshots, Options options) {
  const auto ex = co_await asio::this_coro::executor;

  auto [events_tx, events_rx] = channel::make_queue<MarketEvent>(kEventCapacity);
  auto [symbols_tx, symbols_rx] = channel::make_watch<SymbolList>({});
  auto [tokens_tx, tokens_rx] = channel::make_watch<TokenList>({});

  // The feeds in Venue order, then the poller, which takes the loop's own sender: from
  // here on only the six tasks can send events.
  spawn_feed(ex, feeds::Binance{}, symbols_rx, events_tx, options);
  spawn_feed(ex, feeds::Bybit{}, symbols_rx, events_tx, options);
  spawn_feed(ex, feeds::Mexc{}, symbols_rx, events_tx, options);
  spawn_feed(ex, feeds::Gate{}, symbols_rx, events_tx, options);
  spawn_feed(ex, feeds::Okx{}, symbols_rx, events_tx, options);
  // The loop's own sender is moved away here, so the event queue counts as closed once the tasks
  // holding senders have ended, and branch 0 of handle can then end the loop.
  asio::co_spawn(ex,
                 poller_task(std::move(tokens_rx), std::move(events_tx), api,
                             feeds::jupiter::Options{options.poller_timing, options.ca_file}),
                 asio::detached);
  { [[maybe_unused]] auto drop = std::move(symbols_rx); }

  listings::Settings gate_settings = listings::Settings::defaults();
  if (options.gate_base) gate_settings.base = *options.gate_base;
  const auto file = options.config_dir ? watchlist_path(*options.config_dir) : watchlist_path();
  Market market(settings, api, std::move(symbols_tx), std::move(tokens_tx), file, options.timing,
                std::move(gate_settings));

  // The file's work on a thread of its own; the loaded list comes back as an answer.
  auto [answers_tx, answers_rx] = channel::make_queue<FileAnswer>(kFileAnswerCapacity);
  market.use_worker(std::make_shared<files::FileWorker>("watchlist"), std::move(answers_tx));
  market.load_file();
  // Publishes the still empty lists once, as adopt sends nothing if the file turns out to be empty
  // too.
  market.republish_lists();

  auto [lookup_tx, lookup_rx] = channel::make_queue<LookupResult>(kLookupCapacity);
  http::ClientOptions client_options;
  client_options.timeout = options.timing.request_timeout;
  client_options.ca_file = options.ca_file;
  // Lookups, Gate checks and the HTTP client may run on another executor; their results return by
  // queue, so Market stays with the loop.
  const asio::any_io_executor work = options.work_executor ? *options.work_executor : ex;
  auto made = http::Client::create(work, client_options);
  if (!made) co_return std::unexpected(made.error().context("http client"));
  std::shared_ptr<http::Client> client = std::move(*made);
  channel::Interval snapshot_tick(options.timing.snapshot_every, channel::MissedTick::Skip);
  auto [gate_tx, gate_rx] = channel::make_queue<GateResult>(kGateCapacity);
  channel::Interval gate_tick(options.timing.gate_every, channel::MissedTick::Delay);
  // The select branches of the two intervals: long-lived timers, set to each tick's instant.
  channel::Alarm snapshot_due(ex);
  channel::Alarm gate_due(ex);

  // An ordinary function, not a coroutine: lookup_task takes its arguments by value, so the task
  // does not depend on the references captured here.
  auto look_up = [&](std::string symbol) {
    asio::co_spawn(work, lookup_task(api, client, lookup_tx, std::move(symbol)), asio::detached);
  };

  // One pass's handling, outside the coroutine body (see platform/coro.hpp). False: the
  // loop ends.
  auto handle = [&](std::size_t branch) -> bool {
    // The numbers are the positions of the arguments in the select call below, so a source added
    // or moved there must be renumbered here.
    switch (branch) {
      case 0: {
        auto event = events_rx.try_receive();
        if (event) market.route(*event);
        // An empty queue alone does not end the loop; it must also be closed, which means that no
        // task is left to send events.
        return event || !events_rx.is_closed();
      }
      case 1: {
        auto cmd = commands.try_receive();
        // Likewise, the loop ends once the command queue is empty and closed.
        if (!cmd) return !commands.is_closed();
        if (auto* add = std::get_if<MarketCmd::Add>(&cmd->value)) {
          if (auto symbol = market.begin_add(add->text, add->queue)) look_up(std::move(*symbol));
        } else if (auto* rm = std::get_if<MarketCmd::Remove>(&cmd->value)) {
          market.remove(rm->symbol);
        } else {
          market.select(std::get<MarketCmd::Select>(cmd->value).symbol);
        }
        return true;
      }
      case 2:
        if (auto result = lookup_rx.try_receive()) {
          if (auto next = market.finish_add(result->symbol, std::move(result->outcome))) look_up(std::move(*next));
          // Gives the asset just added its first check without waiting for the tick; check_gate
          // skips those that are trading or already being checked.
          market.check_gate(work, client, gate_tx);
        }
        return true;
      case 3:
        if (gate_tick.take()) market.check_gate(work, client, gate_tx);
        return true;
      case 4:
        if (auto result = gate_rx.try_receive()) market.on_gate(result->symbol, result->outcome);
        return true;
      case 5:
        if (auto answer = answers_rx.try_receive()) {
          // Read before the answer is moved away.
          const bool loaded = answer->kind == FileAnswer::Kind::Loaded;
          market.on_file_answer(std::move(*answer));
          // The loaded list gets its first Gate checks: the timer's first tick came before it.
          if (loaded) market.check_gate(work, client, gate_tx);
        }
        return true;
      default:
        if (snapshot_tick.take()) {
          const auto now = engine::Clock::now();
          // Comes first so that a message about a hung file is already in the snapshot sent next.
          market.check_file_wait(now);
          snapshots.send(market.snapshot(now));
        }
        return true;
    }
  };

  for (;;) {
    // Set before every wait, so a tick taken in the last pass is followed by its next deadline.
    gate_due.set(gate_tick.deadline());
    snapshot_due.set(snapshot_tick.deadline());
    const std::size_t branch = co_await channel::select(events_rx, commands, lookup_rx, gate_due, gate_rx, answers_rx,
                                                       snapshot_due);
    // A closed queue is a normal end, so the result is a success.
    if (!handle(branch)) co_return Result<void>{};
  }
}

}  // namespace velmora_core::market
