#pragma once
// TCP sockets that are close-on-exec from the moment they exist. WebKit starts its child
// processes from its own threads at any time, so a descriptor marked close-on-exec only
// after it was opened (as Asio's open, connect and accept leave them) may be inherited.

#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora_core::sockets {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Gives `socket` (which must be closed) a new non-blocking, close-on-exec TCP socket.
error_code open(tcp::socket& socket, const tcp& protocol);

// Connects to each endpoint in turn until one answers, each attempt on a socket of its own
// made by open() with TCP_NODELAY set. An empty list fails with asio::error::not_found.
boost::asio::awaitable<error_code> connect(tcp::socket& socket, const tcp::resolver::results_type& endpoints);

// Opens, binds (with SO_REUSEADDR) and listens on `endpoint` with a close-on-exec socket.
error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// The next connection of an acceptor set up by listen(), taken with accept4 so that it is
// close-on-exec (and non-blocking) from the start; TCP_NODELAY set. Ends with
// asio::error::operation_aborted when the acceptor is closed or its context stops.
boost::asio::awaitable<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor);

}  // namespace velmora_core::sockets
