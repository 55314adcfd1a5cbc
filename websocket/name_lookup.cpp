#include "websocket/name_lookup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

#include "threads/name.hpp"

namespace kartozweb::websocket::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the lookup's thread and the waiting side share. `wake` is cleared when the waiting
// side stops caring (cancelled, or destroyed), so a late result touches nothing of it.
struct NameLookup::Pending {
  std::mutex mu;
  bool finished = false;
  boost::system::error_code error;
  Addresses addresses;
  net::steady_timer* wake = nullptr;
};

NameLookup::NameLookup(const net::any_io_executor& executor) : wake_(executor) {}

NameLookup::~NameLookup() {
  Detach();
  if (thread_.joinable()) thread_.join();
}

void NameLookup::Detach() {
  if (!pending_) return;
  std::lock_guard lock(pending_->mu);
  pending_->wake = nullptr;
}

net::awaitable<NameLookup::Outcome> NameLookup::Resolve(std::string host, std::string service) {
  // Only a cancelled lookup can still be running here; it is waited out, as the event
  // loop's resolver would wait for it.
  if (thread_.joinable()) thread_.join();
  auto pending = std::make_shared<Pending>();
  pending->wake = &wake_;
  pending_ = pending;
  wake_.expires_at(net::steady_timer::time_point::max());
  thread_ = std::thread([pending, host = std::move(host), service = std::move(service)] {
    threads::NameThisThread("name lookup");
    // A synchronous lookup on this thread: the same getaddrinfo call, flags and results as
    // the event loop's resolver, without the thread that resolver would start.
    net::io_context unused;
    tcp::resolver resolver(unused);
    boost::system::error_code error;
    Addresses addresses = resolver.resolve(host, service, error);
    std::lock_guard lock(pending->mu);
    pending->finished = true;
    pending->error = error;
    pending->addresses = std::move(addresses);
    if (pending->wake == nullptr) return;
    net::post(pending->wake->get_executor(), [pending] {
      std::lock_guard woken(pending->mu);
      if (pending->wake != nullptr) pending->wake->cancel();
    });
  });

  boost::system::error_code ignored;
  co_await wake_.async_wait(net::redirect_error(net::use_awaitable, ignored));
  std::unique_lock lock(pending->mu);
  if (!pending->finished) co_return Outcome{net::error::operation_aborted, {}};
  Outcome outcome{pending->error, std::move(pending->addresses)};
  lock.unlock();
  // Finished: its thread is only returning.
  thread_.join();
  pending_.reset();
  co_return outcome;
}

void NameLookup::Cancel() {
  Detach();
  wake_.cancel();
}

}  // namespace kartozweb::websocket::detail
