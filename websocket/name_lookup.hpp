// A connection's name lookup (internal to the package), on a thread that lives only while
// the lookup runs. getaddrinfo cannot be interrupted, so it has to run away from the event
// loop for the opening limit and CloseNetwork to end the wait; the event loop's own
// resolver keeps such a thread for the connection's whole life once it has looked up one
// name, and delivers even a cancelled lookup only when getaddrinfo returns. Here the
// waiting coroutine resumes at once when cancelled, and a lookup's thread is joined as
// soon as it has finished, so an open connection has no thread for it.
//
// A cancelled lookup's thread runs on until getaddrinfo returns (the system resolver's own
// time-outs bound it) and is joined by the next lookup or the destructor.
//
// Threads: Resolve and Cancel on the thread that runs the executor's event loop; the
// destructor on any thread once no Resolve is in progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <thread>

namespace kartozweb::websocket::detail {

class NameLookup {
 public:
  using Addresses = boost::asio::ip::tcp::resolver::results_type;
  struct Outcome {
    boost::system::error_code error;  // operation_aborted when cancelled
    Addresses addresses;
  };

  explicit NameLookup(const boost::asio::any_io_executor& executor);
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;
  ~NameLookup();

  // The addresses of `host` for `service` (a port number), as the event loop's resolver
  // would give them, or the lookup's error.
  boost::asio::awaitable<Outcome> Resolve(std::string host, std::string service);
  // Ends a Resolve in progress with operation_aborted; nothing when none is.
  void Cancel();

 private:
  struct Pending;

  void Detach();

  boost::asio::steady_timer wake_;  // the waiting coroutine's: cancelled to resume it
  std::shared_ptr<Pending> pending_;
  std::thread thread_;
};

}  // namespace kartozweb::websocket::detail
