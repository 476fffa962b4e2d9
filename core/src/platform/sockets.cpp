/*
 * Opens, connects, listens and accepts with plain socket calls where a descriptor is created, then
 * hands that descriptor to an Asio object. Until assign() succeeds the descriptor belongs to the
 * function here, which closes it on failure; afterwards the Asio object owns it. Failures come
 * back as error codes, also from the awaited calls, and connect() gets its sockets from open().
 */
#include "platform/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora_core::sockets {

namespace asio = boost::asio;

namespace {

// Must run right after the failed call, before anything else can change errno.
error_code last_error() { return error_code(errno, asio::error::get_system_category()); }

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

}  // namespace

error_code open(tcp::socket& socket, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<error_code> connect(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  error_code ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    error_code ignored;
    // open() needs a closed socket, and the next endpoint may be of another address family.
    if (socket.is_open()) socket.close(ignored);
    ec = open(socket, ep.protocol());
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ignored);
    // The socket is open, so async_connect uses it instead of opening one of its own.
    auto [connected] = co_await socket.async_connect(ep, tok);
    if (!connected) co_return connected;
    ec = connected;
  }
  // No endpoint answered: the socket is left closed and the last error is reported.
  error_code ignored;
  if (socket.is_open()) socket.close(ignored);
  co_return ec;
}

error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  const tcp protocol = endpoint.protocol();
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_error();
  error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Set before bind(), which is when the option takes effect.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  for (;;) {
    if (!acceptor.is_open()) co_return std::tuple{error_code(asio::error::operation_aborted), std::move(socket)};
    // The acceptor must be non-blocking, as listen() makes it, or this would block the thread
    // instead of giving EAGAIN on an empty queue.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      error_code ec;
      const tcp protocol = acceptor.local_endpoint(ec).protocol();
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::tuple{ec, std::move(socket)};
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::tuple{error_code(), std::move(socket)};
    }
    const int err = errno;
    // A connection reset while it waited in the queue, or a signal: try the next one.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return std::tuple{error_code(err, asio::error::get_system_category()), std::move(socket)};
    // Readiness is only a hint: the connection may be gone by the time accept4 runs, so the loop
    // tries again rather than counting on one.
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, tok);
    if (ec) co_return std::tuple{ec, std::move(socket)};
  }
}

}  // namespace velmora_core::sockets
