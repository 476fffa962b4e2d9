#pragma once
// One error type for the whole system: a message with a chain of causes.
// fmt::format("{}", e) gives the outermost message, "{:#}" the chain joined by ": ".

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora_core {

// What a caller may need to tell apart without reading the message.
enum class ErrorKind : unsigned char {
  Other,
  TooLarge,  // a file over the size its kind is read up to
  Changed,   // a file changed on disk since it was last read or written
  Busy,      // a lock another process holds
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer message; the status and body travel along.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  // The outermost message.
  [[nodiscard]] const std::string& message() const;
  // Outermost first.
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  // The chain joined by ": ".
  [[nodiscard]] std::string full() const;

  // Kept through context().
  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // HTTP status of a failed request (400..599), with the answer's body.
  [[nodiscard]] std::optional<int> status() const { return status_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  Error& with_status(int status, std::string body = {}) {
    status_ = status;
    body_ = std::move(body);
    return *this;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.chain_ == b.chain_ && a.status_ == b.status_;
  }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::Other;
  std::optional<int> status_;
  std::string body_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for a failed result: `return fail("no data for {}", d);`
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds an outer message to a failed result, passes a success through.
template <typename T>
Result<T> context(Result<T>&& r, std::string outer) {
  if (r) return std::move(r);
  return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
}

}  // namespace velmora_core

template <>
struct fmt::formatter<velmora_core::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for Error");
    return it;
  }
  template <typename Ctx>
  auto format(const velmora_core::Error& e, Ctx& ctx) const {
    return alternate ? fmt::format_to(ctx.out(), "{}", e.full())
                     : fmt::format_to(ctx.out(), "{}", e.message());
  }
};
