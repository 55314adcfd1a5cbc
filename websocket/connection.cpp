#include "websocket/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "secret/allocator.hpp"
#include "secret/wipe.hpp"
#include "textform/concat.hpp"
#include "textform/forms.hpp"
#include "threads/name.hpp"
#include "websocket/deadline_watch.hpp"
#include "websocket/endpoint.hpp"
#include "websocket/http_probe_request.hpp"
#include "websocket/name_lookup.hpp"
#include "websocket/tls_client_context.hpp"
#include "websocket/tls_failure.hpp"
#include "websocket/transport.hpp"
#include "websocket/tunnel.hpp"

namespace kartozweb::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using boost::system::error_code;
using tcp = net::ip::tcp;

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += out.empty() ? item : ", " + item;
  return out;
}

// The connection ended without a close frame, which the peer's side reports as 1006.
bool EndedWithoutClose(const error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::connection_aborted ||
         ec == net::error::broken_pipe;
}

bool IsProtocolViolation(const error_code& ec) {
  return ec.category() == ws::make_error_code(ws::error::closed).category();
}

}  // namespace

class Connection::Impl {
 public:
  explicit Impl(Threading threading) : threading_(threading), work_(io_.get_executor()) {
    if (threading_ == Threading::OwnThread) {
      thread_ = std::thread([this] {
        threads::NameThisThread("websocket io");
        io_.run();
      });
    }
  }

  // Implicitly noexcept: what could throw here (locking a mutex, joining the thread) fails
  // only on a broken system, where ending the process is the one sound outcome.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~Impl() {
    CloseNetwork();
    // Handlers that have not run are dropped with the io_context; nobody waits for them,
    // since no other call may be in progress while the connection is destroyed.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<Failure> Open(std::string_view url, const Options& options);
  Expected<HttpAnswer, Failure> Probe(std::string_view url, const Options& options) {
    probe_answer_.emplace();
    std::optional<Failure> failure = Open(url, options);
    CloseNetwork();
    if (failure) return Fail(std::move(*failure));
    return std::move(*probe_answer_);
  }
  Expected<Message, Failure> Read(std::optional<std::chrono::nanoseconds> timeout);
  void ReadThen(std::optional<std::chrono::nanoseconds> timeout,
                std::function<void(Expected<Message, Failure>)> done) {
    if (threading_ != Threading::OwnThread) {
      done(Fail(
          MakeFailure(Error::Failed, "a read that does not wait needs the connection's thread")));
      return;
    }
    net::post(io_, [this, timeout, done = std::move(done)]() mutable {
      StartRead(std::move(done), timeout);
    });
  }
  std::optional<Failure> WriteText(std::string_view text);
  std::optional<Failure> Close(std::uint16_t status);

  std::string Subprotocol() const {
    std::lock_guard lock(state_mu_);
    return subprotocol_;
  }

  void SetReadLimit(std::size_t bytes) { read_limit_ = bytes; }

  std::optional<Failure> WriteBlocked() const {
    std::lock_guard lock(state_mu_);
    if (!blocked_) return std::nullopt;
    return MakeFailure(Error::Unwritable, *blocked_);
  }

  void CloseNetwork() {
    if (closing_.exchange(true)) return;
    Block("connection closed locally");
    // A read or write blocked on the caller's thread wakes up; an opening still running in
    // the event loop learns of it there.
    if (threading_ == Threading::CallerThread) ws_.next_layer().bytes().io().Shutdown();
    net::post(io_, [this] {
      lookup_.Cancel();
      beast::get_lowest_layer(ws_).close();
    });
  }

 private:
  using ReadResult = Expected<Message, Failure>;
  template <class T>
  using Done = std::function<void(T)>;

  // Runs `start` where the network operations run and waits until it, or a handler it
  // started, hands its result to the callback. On the connection's own thread the caller
  // just waits; on the caller's thread the caller runs the handlers itself until then
  // (handlers of earlier calls that are still queued, cancelled timers, run first).
  template <class T>
  T Complete(const std::function<void(Done<T>)>& start) {
    if (threading_ == Threading::OwnThread) {
      std::promise<T> promise;
      std::future<T> result = promise.get_future();
      net::post(io_, [&] { start([&promise](T value) { promise.set_value(std::move(value)); }); });
      return result.get();
    }
    std::optional<T> result;
    start([&result](T value) { result.emplace(std::move(value)); });
    while (!result) io_.run_one();
    return std::move(*result);
  }
  using Clock = std::chrono::steady_clock;

  net::awaitable<std::optional<Failure>> Connect(Endpoint endpoint,
                                                 std::optional<ProxyServer> proxy,
                                                 std::vector<std::string> subprotocols);
  net::awaitable<std::optional<Failure>> ConnectSteps(const Endpoint& endpoint,
                                                      const std::optional<ProxyServer>& proxy,
                                                      const std::vector<std::string>& subprotocols);
  net::awaitable<std::optional<Failure>> DialTcp(const Endpoint& endpoint,
                                                 const std::optional<ProxyServer>& proxy);
  net::awaitable<std::optional<Failure>> StartTls(const Endpoint& endpoint);
  net::awaitable<std::optional<Failure>> Handshake(const Endpoint& endpoint,
                                                   const std::vector<std::string>& subprotocols);
  void StartRead(Done<ReadResult> done, std::optional<std::chrono::nanoseconds> timeout);
  ReadResult ReadDirect(std::optional<std::chrono::nanoseconds> timeout);
  std::optional<Failure> ReadRefused() const;
  ReadResult ReadDone(const error_code& ec, std::optional<std::chrono::nanoseconds> timeout);
  Failure ReadFailure(const error_code& ec, std::optional<std::chrono::nanoseconds> timeout);
  std::optional<Failure> WriteDone(const error_code& ec);

  // With Threading::CallerThread, once open: the connection's I/O is blocking system
  // calls on the caller's thread, see blocking_io.hpp.
  bool Direct() { return ws_.next_layer().bytes().direct(); }
  // How often a blocked call wakes to check its deadline: an eighth of the shortest limit
  // that applies (at most 250 ms), so that each is kept to within an eighth of itself; the
  // same for every call with the same limits, so that it is set once.
  std::chrono::nanoseconds TickFor(std::optional<std::chrono::nanoseconds> timeout) const {
    std::chrono::nanoseconds shortest = std::min(limits_.write, limits_.close);
    if (timeout) shortest = std::min(shortest, *timeout);
    return std::clamp<std::chrono::nanoseconds>(shortest / 8, std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(250));
  }

  static Failure AbortedOpen() {
    return MakeFailure(Error::ConnectFailed, "connection closed locally before it was open");
  }

  // After each step of the opening: the failure to give instead of the step's own when
  // the opening was aborted or ran out of time while `step` ran.
  std::optional<Failure> OpenInterrupted(Error kind, std::string_view step) const {
    if (closing_) return AbortedOpen();
    if (!open_timed_out_) return std::nullopt;
    return MakeFailure(
        kind, textform::Concat(step, " did not finish within ", textform::Duration(limits_.open),
                               " (the limit for opening the connection)"));
  }

  // When a step began; without an observer nobody asks, so the clock is not read.
  Clock::time_point StepStarted() const { return observer_ ? Clock::now() : Clock::time_point{}; }
  // Tells the observer, if any, how a step that began at `started` ended. `port` is left
  // out of the peer's name for a name lookup.
  void Observe(OpenStep step, std::string_view host, std::optional<std::uint16_t> port,
               bool to_proxy, Clock::time_point started,
               const std::optional<Failure>& outcome) const {
    if (!observer_) return;
    observer_(OpenStepReport{step, port ? JoinHostPort(host, *port) : std::string(host), to_proxy,
                             outcome, Clock::now() - started});
  }
  Failure CloseFailure(const error_code& ec) const;

  void StartOpenTimer();
  void OnDeadline(detail::DeadlineWatch::Kind kind);

  // Writes are refused from now on, for the first reason given.
  void Block(std::string reason) {
    std::lock_guard lock(state_mu_);
    if (!blocked_) blocked_ = std::move(reason);
  }

  const Threading threading_;
  // Declared first so that it outlives every object that has operations on it. Run by one
  // thread at a time in either mode.
  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  detail::NameLookup lookup_{io_.get_executor()};
  std::shared_ptr<net::ssl::context> tls_context_;  // outlives the TLS stream inside ws_
  ws::stream<detail::Transport> ws_{io_.get_executor()};

  net::steady_timer open_timer_{io_};
  // The read and write deadlines when the event loop drives the I/O.
  detail::DeadlineWatch deadlines_{io_.get_executor(),
                                   [this](detail::DeadlineWatch::Kind kind) { OnDeadline(kind); }};

  // Touched on the io thread only.
  // Blocks left behind when it grows are wiped too.
  beast::basic_flat_buffer<secret::WipingAllocator<char>> read_buffer_;
  CertificateCheck certificate_check_;
  bool close_received_ = false;
  std::optional<Failure> read_failure_;     // every read after a failure gives it again
  std::optional<HttpAnswer> probe_answer_;  // set before a probe's opening: no handshake then
  bool opening_ = false;                    // the opening runs; its timer may end it
  bool open_timed_out_ = false;
  bool reading_ = false;  // a read runs; its deadline may end it
  bool read_timed_out_ = false;
  bool writing_ = false;  // a whole message is being written; its deadline may end it
  bool write_timed_out_ = false;

  Limits limits_;          // set once by Open, before any operation runs
  OpenObserver observer_;  // likewise

  std::atomic<bool> open_called_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> read_limit_{0};  // 0: the WebSocket layer's default
  std::mutex write_mu_;                     // one whole message at a time

  mutable std::mutex state_mu_;
  std::optional<std::string> blocked_{"connection is not open"};
  std::string subprotocol_;

  std::thread thread_;  // with Threading::OwnThread; last: starts once everything above exists
};

std::optional<Failure> Connection::Impl::Open(std::string_view url, const Options& options) {
  if (open_called_.exchange(true))
    return MakeFailure(Error::ConnectFailed, "connection was opened before");
  auto endpoint = ParseEndpoint(url);
  if (!endpoint) return MakeFailure(Error::ConnectFailed, std::move(endpoint).error());
  auto proxy =
      SelectProxy(*endpoint, options.environment ? options.environment : ProcessEnvironment());
  if (!proxy) return MakeFailure(Error::ConnectFailed, std::move(proxy).error());
  limits_ = options.limits;
  observer_ = options.observe_opening;

  std::optional<Failure> failure =
      Complete<std::optional<Failure>>([&](const Done<std::optional<Failure>>& done) {
        net::co_spawn(
            io_, Connect(std::move(*endpoint), std::move(*proxy), options.subprotocols),
            [this, done](const std::exception_ptr& error, std::optional<Failure> outcome) {
              if (error)
                outcome = MakeFailure(Error::ConnectFailed, "unexpected failure while connecting");
              if (outcome) beast::get_lowest_layer(ws_).close();
              done(std::move(outcome));
            });
      });
  if (!failure && threading_ == Threading::CallerThread) {
    detail::SocketLayer& bytes = ws_.next_layer().bytes();
    bytes.SetWriteLimit(limits_.write);
    if (error_code ec = bytes.Direct(TickFor(std::nullopt))) {
      beast::get_lowest_layer(ws_).close();
      failure = MakeFailure(Error::ConnectFailed,
                            textform::Concat("cannot set up the socket: ", ec.message()));
    }
  }
  if (!failure) {
    std::lock_guard lock(state_mu_);
    if (!closing_) blocked_.reset();
    opened_ = true;
  }
  return failure;
}

net::awaitable<std::optional<Failure>> Connection::Impl::Connect(
    Endpoint endpoint, std::optional<ProxyServer> proxy, std::vector<std::string> subprotocols) {
  StartOpenTimer();
  std::optional<Failure> failure = co_await ConnectSteps(endpoint, proxy, subprotocols);
  opening_ = false;
  open_timer_.cancel();
  co_return failure;
}

// One deadline for the whole opening, not one per step: a server or proxy that answers a
// byte at a time would outlast any per-step limit.
void Connection::Impl::StartOpenTimer() {
  opening_ = true;
  open_timer_.expires_after(limits_.open);
  open_timer_.async_wait([this](error_code ec) {
    if (ec || !opening_) return;
    open_timed_out_ = true;
    lookup_.Cancel();
    beast::get_lowest_layer(ws_).close();
  });
}

net::awaitable<std::optional<Failure>> Connection::Impl::ConnectSteps(
    const Endpoint& endpoint, const std::optional<ProxyServer>& proxy,
    const std::vector<std::string>& subprotocols) {
  // Every awaited result goes into a named variable first: GCC 12 mishandles results of
  // co_await used inside conditions and conditional expressions.
  std::optional<Failure> failure = co_await DialTcp(endpoint, proxy);
  if (!failure && endpoint.secure) {
    const Clock::time_point started = StepStarted();
    failure = co_await StartTls(endpoint);
    Observe(OpenStep::Tls, endpoint.host, endpoint.port, false, started, failure);
  }
  if (!failure && probe_answer_) {
    const Clock::time_point started = StepStarted();
    failure = co_await detail::ProbeWithoutUpgrade(ws_.next_layer(), endpoint, *probe_answer_);
    Observe(OpenStep::Probe, endpoint.host, endpoint.port, false, started, failure);
    co_return failure;
  }
  if (!failure) {
    const Clock::time_point started = StepStarted();
    failure = co_await Handshake(endpoint, subprotocols);
    Observe(OpenStep::Handshake, endpoint.host, endpoint.port, false, started, failure);
  }
  if (failure) co_return failure;
  ws_.next_layer().SetClosing(limits_.close, [this] { return !ws_.is_open(); });
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind != ws::frame_type::close) return;
    close_received_ = true;
    ws_.next_layer().StartClosing();
    if (ws_.reason().code == ws::close_code::none) ws_.next_layer().AnswerNextCloseEmpty();
  });
  ws_.text(true);
  co_return std::nullopt;
}

net::awaitable<std::optional<Failure>> Connection::Impl::DialTcp(
    const Endpoint& endpoint, const std::optional<ProxyServer>& proxy) {
  const std::string& host = proxy ? proxy->host : endpoint.host;
  std::uint16_t port = proxy ? proxy->port : endpoint.port;
  std::string label = proxy ? textform::Concat(proxy->Describe(), ": ") : std::string();
  const bool to_proxy = proxy.has_value();
  error_code ec;
  if (closing_) co_return AbortedOpen();
  std::string lookup = textform::Concat(label, "lookup ", host);
  Clock::time_point started = StepStarted();
  detail::NameLookup::Outcome found = co_await lookup_.Resolve(host, std::to_string(port));
  std::optional<Failure> failure = OpenInterrupted(Error::ConnectFailed, lookup);
  if (!failure && found.error)
    failure =
        MakeFailure(Error::ConnectFailed, textform::Concat(lookup, ": ", found.error.message()));
  Observe(OpenStep::Lookup, host, std::nullopt, to_proxy, started, failure);
  if (failure) co_return failure;

  beast::tcp_stream& tcp = beast::get_lowest_layer(ws_);
  started = StepStarted();
  co_await tcp.async_connect(found.addresses, net::redirect_error(net::use_awaitable, ec));
  std::string connect = textform::Concat(label, "connect to ", JoinHostPort(host, port));
  failure = OpenInterrupted(Error::ConnectFailed, connect);
  if (!failure && ec)
    failure = MakeFailure(Error::ConnectFailed, textform::Concat(connect, ": ", ec.message()));
  Observe(OpenStep::Connect, host, port, to_proxy, started, failure);
  if (failure || !proxy) co_return failure;

  const bool http = proxy->kind == ProxyServer::Kind::Http;
  started = StepStarted();
  if (http) {
    failure = co_await detail::OpenHttpTunnel(tcp, *proxy, endpoint);
  } else {
    failure = co_await detail::OpenSocksTunnel(tcp, *proxy, endpoint);
  }
  std::string tunnel =
      textform::Concat(label, "tunnel to ", JoinHostPort(endpoint.host, endpoint.port));
  if (auto stop = OpenInterrupted(Error::ConnectFailed, tunnel)) failure = std::move(stop);
  Observe(http ? OpenStep::HttpTunnel : OpenStep::SocksTunnel, host, port, true, started, failure);
  co_return failure;
}

net::awaitable<std::optional<Failure>> Connection::Impl::StartTls(const Endpoint& endpoint) {
  std::string where = JoinHostPort(endpoint.host, endpoint.port);
  auto shared = SharedTlsClientContext();
  if (!shared) co_return MakeFailure(Error::Tls, std::move(shared).error());
  tls_context_ = std::move(*shared);

  detail::Transport::TlsStream& tls = ws_.next_layer().StartTls(*tls_context_);
  if (auto refused = NameTlsPeer(tls.native_handle(), endpoint))
    co_return MakeFailure(Error::Tls, *refused);
  tls.set_verify_callback([this](bool preverified, net::ssl::verify_context& context) {
    RecordVerification(certificate_check_, preverified, context.native_handle());
    return preverified;
  });

  error_code ec;
  co_await tls.async_handshake(net::ssl::stream_base::client,
                               net::redirect_error(net::use_awaitable, ec));
  if (auto stop = OpenInterrupted(Error::Tls, textform::Concat("tls: handshake with ", where)))
    co_return stop;
  if (ec) co_return detail::ClassifyHandshakeFailure(ec, certificate_check_, endpoint.host, where);
  co_return std::nullopt;
}

net::awaitable<std::optional<Failure>> Connection::Impl::Handshake(
    const Endpoint& endpoint, const std::vector<std::string>& subprotocols) {
  std::string offer = Joined(subprotocols);
  ws_.set_option(ws::stream_base::decorator([offer](ws::request_type& request) {
    // A decorator replaces the one that sets the library's User-Agent; keep that header.
    request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
    if (!offer.empty()) request.set(http::field::sec_websocket_protocol, offer);
  }));
  ws::response_type response;
  error_code ec;
  co_await ws_.async_handshake(response, endpoint.host_header, endpoint.target,
                               net::redirect_error(net::use_awaitable, ec));
  std::string where = JoinHostPort(endpoint.host, endpoint.port);
  if (auto stop = OpenInterrupted(Error::ConnectFailed,
                                  textform::Concat("WebSocket handshake with ", where))) {
    co_return stop;
  }
  if (ec == ws::error::upgrade_declined) {
    Failure refused = MakeFailure(
        Error::ConnectFailed,
        RefusedHandshakeText(where, response.result_int(), std::string_view(response.reason())));
    refused.http_status = response.result_int();
    co_return refused;
  }
  // With TLS 1.3 the server's verdict on the handshake (an alert) can arrive only now.
  if (ec) co_return detail::ClassifyHandshakeFailure(ec, certificate_check_, endpoint.host, where);
  std::lock_guard lock(state_mu_);
  subprotocol_ = std::string(response[http::field::sec_websocket_protocol]);
  co_return std::nullopt;
}

Expected<Message, Failure> Connection::Impl::Read(std::optional<std::chrono::nanoseconds> timeout) {
  if (Direct()) return ReadDirect(timeout);
  return Complete<ReadResult>(
      [this, timeout](Done<ReadResult> done) { StartRead(std::move(done), timeout); });
}

std::optional<Failure> Connection::Impl::ReadRefused() const {
  if (read_failure_) return read_failure_;
  if (closing_) return MakeFailure(Error::Aborted, "connection closed locally");
  if (!opened_) return MakeFailure(Error::Failed, "connection is not open");
  return std::nullopt;
}

void Connection::Impl::StartRead(Done<ReadResult> done,
                                 std::optional<std::chrono::nanoseconds> timeout) {
  if (auto refused = ReadRefused()) return done(Fail(std::move(*refused)));
  if (std::size_t limit = read_limit_) ws_.read_message_max(limit);
  reading_ = true;
  if (timeout) deadlines_.Set(detail::DeadlineWatch::Read, Clock::now() + *timeout);
  ws_.async_read(read_buffer_, [this, done = std::move(done), timeout](error_code ec, std::size_t) {
    reading_ = false;
    deadlines_.Clear(detail::DeadlineWatch::Read);
    done(ReadDone(ec, timeout));
  });
}

Connection::Impl::ReadResult Connection::Impl::ReadDirect(
    std::optional<std::chrono::nanoseconds> timeout) {
  if (auto refused = ReadRefused()) return Fail(std::move(*refused));
  if (std::size_t limit = read_limit_) ws_.read_message_max(limit);
  detail::SocketLayer& bytes = ws_.next_layer().bytes();
  error_code ec = bytes.io().SetTick(TickFor(timeout));
  bytes.SetReadDeadline(timeout ? Clock::now() + *timeout : Clock::time_point::max());
  if (!ec) ws_.read(read_buffer_, ec);
  bytes.SetReadDeadline(Clock::time_point::max());
  read_timed_out_ = bytes.read_timed_out();
  write_timed_out_ = bytes.write_timed_out();  // a pong or close frame written meanwhile
  return ReadDone(ec, timeout);
}

Connection::Impl::ReadResult Connection::Impl::ReadDone(
    const error_code& ec, std::optional<std::chrono::nanoseconds> timeout) {
  if (!ec) {
    Message message{ws_.got_text() ? MessageType::Text : MessageType::Binary,
                    beast::buffers_to_string(read_buffer_.data())};
    // The message may be a batch of commands with a PIN: the copy handed on is the only one.
    secret::Wipe(read_buffer_.data().data(), read_buffer_.size());
    read_buffer_.consume(read_buffer_.size());
    return message;
  }
  read_buffer_.clear();
  read_failure_ = ReadFailure(ec, timeout);
  Block(textform::Concat("connection closed: ", read_failure_->text));
  return Fail(*read_failure_);
}

Failure Connection::Impl::ReadFailure(const error_code& ec,
                                      std::optional<std::chrono::nanoseconds> timeout) {
  if (closing_) return MakeFailure(Error::Aborted, "connection closed locally");
  if (write_timed_out_ && !close_received_) {
    return MakeFailure(Error::Failed,
                       textform::Concat("connection closed: a write did not finish within ",
                                        textform::Duration(limits_.write)));
  }
  if (close_received_ || ec == ws::error::closed) {
    const ws::close_reason& reason = ws_.reason();
    auto status =
        static_cast<std::uint16_t>(reason.code == ws::close_code::none ? 1005 : reason.code);
    std::string why(reason.reason.data(), reason.reason.size());
    std::string text = textform::Concat("closed by the peer with status ", status);
    if (!why.empty()) text += textform::Concat(": ", why);
    return Failure{Error::Closed, std::move(text), status, std::move(why), 0};
  }
  if (read_timed_out_ || ec == beast::error::timeout) {
    return MakeFailure(
        Error::Timeout,
        textform::Concat("no message within ",
                         textform::Duration(timeout.value_or(std::chrono::nanoseconds(0)))));
  }
  if (ec == ws::error::message_too_big) {
    return MakeFailure(Error::MessageTooBig, textform::Concat("message too big: more than ",
                                                              ws_.read_message_max(), " bytes"));
  }
  if (EndedWithoutClose(ec)) {
    return Failure{Error::Closed,
                   textform::Concat("connection ended without a close frame: ", ec.message()),
                   1006,
                   {},
                   0};
  }
  if (IsProtocolViolation(ec)) {
    return MakeFailure(Error::Failed,
                       textform::Concat("peer broke the WebSocket protocol: ", ec.message()));
  }
  return MakeFailure(Error::Failed, textform::Concat("read failed: ", ec.message()));
}

std::optional<Failure> Connection::Impl::WriteText(std::string_view text) {
  std::lock_guard serialized(write_mu_);
  if (auto blocked = WriteBlocked()) return blocked;
  if (Direct()) {
    detail::SocketLayer& bytes = ws_.next_layer().bytes();
    bytes.SetWriteDeadline(Clock::now() + limits_.write);
    error_code ec;
    ws_.write(net::buffer(text.data(), text.size()), ec);
    bytes.SetWriteDeadline(std::nullopt);
    write_timed_out_ = bytes.write_timed_out();
    return WriteDone(ec);
  }
  return Complete<std::optional<Failure>>([this, text](Done<std::optional<Failure>> done) {
    writing_ = true;
    deadlines_.Set(detail::DeadlineWatch::Write, Clock::now() + limits_.write);
    ws_.async_write(net::buffer(text.data(), text.size()),
                    [this, done = std::move(done)](error_code ec, std::size_t) {
                      writing_ = false;
                      deadlines_.Clear(detail::DeadlineWatch::Write);
                      done(WriteDone(ec));
                    });
  });
}

std::optional<Failure> Connection::Impl::WriteDone(const error_code& ec) {
  if (!ec) return std::nullopt;
  std::string why = closing_           ? std::string("connection closed locally")
                    : write_timed_out_ ? textform::Concat("not finished within ",
                                                          textform::Duration(limits_.write))
                                       : ec.message();
  Block(textform::Concat("an earlier write failed: ", why));
  return MakeFailure(Error::Failed, textform::Concat("write failed: ", why));
}

std::optional<Failure> Connection::Impl::Close(std::uint16_t status) {
  // The statuses a close frame may carry; the others (1005, 1006, 1015 among them) only
  // describe a close, and a peer would take them for a breach of the protocol.
  const bool sendable = (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
                        (status >= 3000 && status <= 4999);
  if (!sendable)
    return MakeFailure(Error::Failed, textform::Concat("close status ", status, " cannot be sent"));
  std::lock_guard serialized(write_mu_);
  if (auto blocked = WriteBlocked()) return blocked;
  Block("connection closed locally with a close frame");
  if (Direct()) {
    if (!ws_.is_open()) return MakeFailure(Error::Unwritable, "connection closed");
    error_code ec;
    ws_.close(ws::close_reason(status), ec);
    return ec ? std::optional<Failure>(CloseFailure(ec)) : std::nullopt;
  }
  return Complete<std::optional<Failure>>([this, status](Done<std::optional<Failure>> done) {
    // A close frame read meanwhile has been answered already: nothing left to say.
    if (!ws_.is_open()) return done(MakeFailure(Error::Unwritable, "connection closed"));
    // The transport starts the close limit as the frame goes out; the TCP connection ends
    // with it whatever the peer does.
    ws_.async_close(ws::close_reason(status), [this, done = std::move(done)](error_code ec) {
      done(ec ? std::optional<Failure>(CloseFailure(ec)) : std::nullopt);
    });
  });
}

Failure Connection::Impl::CloseFailure(const error_code& ec) const {
  if (closing_) return MakeFailure(Error::Failed, "close failed: connection closed locally");
  if (EndedWithoutClose(ec)) {
    return MakeFailure(
        Error::Failed,
        textform::Concat("close failed: the peer ended the connection without a close frame: ",
                         ec.message()));
  }
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return MakeFailure(Error::Failed,
                       textform::Concat("close failed: no close frame from the peer within ",
                                        textform::Duration(limits_.close)));
  }
  return MakeFailure(Error::Failed, textform::Concat("close failed: ", ec.message()));
}

// A peer that stops reading would hold the writer, and every writer after it, for good;
// half a message cannot be taken back, so the connection ends with the write. A read past
// its deadline ends the connection too, as every read failure does.
void Connection::Impl::OnDeadline(detail::DeadlineWatch::Kind kind) {
  if (kind == detail::DeadlineWatch::Write && writing_) {
    write_timed_out_ = true;
    beast::get_lowest_layer(ws_).close();
  } else if (kind == detail::DeadlineWatch::Read && reading_) {
    read_timed_out_ = true;
    beast::get_lowest_layer(ws_).close();
  }
}

Connection::Connection(Threading threading) : impl_(std::make_unique<Impl>(threading)) {}
Connection::~Connection() = default;

std::optional<Failure> Connection::Open(std::string_view url, const Options& options) {
  return impl_->Open(url, options);
}

Expected<HttpAnswer, Failure> Connection::Probe(std::string_view url, const Options& options) {
  return impl_->Probe(url, options);
}
std::string Connection::Subprotocol() const { return impl_->Subprotocol(); }
void Connection::SetReadLimit(std::size_t bytes) { impl_->SetReadLimit(bytes); }
Expected<Message, Failure> Connection::Read(std::optional<std::chrono::nanoseconds> timeout) {
  return impl_->Read(timeout);
}
void Connection::ReadThen(std::optional<std::chrono::nanoseconds> timeout,
                          std::function<void(Expected<Message, Failure>)> done) {
  impl_->ReadThen(timeout, std::move(done));
}
std::optional<Failure> Connection::WriteText(std::string_view text) {
  return impl_->WriteText(text);
}
std::optional<Failure> Connection::Close(std::uint16_t status) { return impl_->Close(status); }
std::optional<Failure> Connection::WriteBlocked() const { return impl_->WriteBlocked(); }
void Connection::CloseNetwork() { impl_->CloseNetwork(); }

}  // namespace kartozweb::websocket
