/*
 * Takes an accepted socket through an optional TLS handshake and one HTTP request, then answers it
 * or hands the stream over to a WebSocket session. ServeConnection applies the per-source bound
 * and starts an HttpConnection; from there each asynchronous step starts the next from its
 * handler. The handlers alone keep the object alive, by shared pointer, so a path that starts no
 * further step lets it go. Metrics, bounds, the registry and the set of pending connections are
 * shared through ServerState.
 */
#include "relay/http_front.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include "logging/logger.hpp"
#include "relay/admission.hpp"
#include "relay/answer.hpp"
#include "relay/handshake.hpp"
#include "relay/server_state.hpp"
#include "relay/sources.hpp"
#include "relay/ws_session.hpp"

namespace kartozweb::relay {
namespace {

constexpr std::size_t kHeaderLimit = std::size_t{8} * 1024;
// No route uses a body: up to 1024 bytes are read and ignored, and more ends the parse and is
// answered with 400.
constexpr std::size_t kBodyLimit = 1024;

// One connection until its request is answered or upgraded. Create it through std::make_shared and
// then call Start once: the handlers need shared_from_this, which does not work inside the
// constructor.
template <class Stream>
class HttpConnection final : public PendingConnection,
                             public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  // `bounded`: the connection counts against its peer's handshakes until its request is read.
  HttpConnection(std::shared_ptr<Stream> stream, std::shared_ptr<ServerState> state,
                 Listener listener, std::string peer, bool bounded)
      : stream_(std::move(stream)),
        state_(std::move(state)),
        listener_(listener),
        peer_(std::move(peer)),
        bounded_(bounded) {
    // A raw pointer, so the destructor has to take it out again; the set does not keep the
    // connection alive.
    state_->pending.insert(this);
  }
  ~HttpConnection() {
    // Covers connections that end before OnRequest, such as a failed TLS handshake.
    HandshakeDone();
    state_->pending.erase(this);
  }

  void Start() {
    // The TLS handshake and the request get a full timeout each, so a TLS peer can hold its place
    // for about 20 seconds.
    beast::get_lowest_layer(*stream_).expires_after(kHttpTimeout);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_->async_handshake(boost::asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](const beast::error_code& ec) {
                                 if (!ec) self->ReadRequest();
                               });
    } else {
      ReadRequest();
    }
  }

  // Closing the socket makes the outstanding operation finish with an error; its handler then
  // returns without an answer and releases the object.
  void Abort() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

 private:
  void ReadRequest() {
    beast::get_lowest_layer(*stream_).expires_after(kHttpTimeout);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(*stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  // Clearing the flag makes a second call do nothing, so OnRequest and the destructor can both
  // call this and a successful Admit in ServeConnection is matched by one Done.
  void HandshakeDone() {
    if (bounded_) state_->bounds.Done(peer_);
    bounded_ = false;
  }

  void OnRequest(const beast::error_code& ec) {
    // Done before any branch, so that the place is free while the answer is still being written.
    HandshakeDone();
    if (ec) {
      // A request that does not parse (or is too large) is answered; a peer that went
      // away or timed out is not.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) {
        Refuse(400, "bad request", std::nullopt);
      }
      return;
    }
    // Shutting down refuses every route, health included; draining is looked at only in the health
    // branch below.
    if (state_->shutting_down) {
      Refuse(503, "relay shutting down", std::nullopt);
      return;
    }
    auto& request = parser_->get();
    Route route = ParseTarget(request.target());
    if (listener_ == Listener::Metrics) {
      // Nothing but the counters here, and no CORS: no web page may read them.
      if (route.kind != RouteKind::Metrics) return Refuse(404, "unknown path", std::nullopt);
      return Answer(request, state_->metrics.Render(), "text/plain; version=0.0.4; charset=utf-8",
                    false);
    }
    switch (route.kind) {
      case RouteKind::Health:
        // Any page may ask whether the relay is up (the page library tells "unreachable"
        // from "refused" this way). A draining instance still serves its channels; the 503
        // tells balancers and pages to start new ones elsewhere.
        if (state_->draining) {
          return Answer(request, "draining\n", "text/plain; charset=utf-8", true,
                        http::status::service_unavailable);
        }
        return Answer(request, "ok\n", "text/plain; charset=utf-8", true);
      // On the public listener the metrics path gets the same answer as a path that does not
      // exist.
      case RouteKind::Metrics:
      case RouteKind::Unknown:
      case RouteKind::BadChannel: return Refuse(404, "unknown path", std::nullopt);
      case RouteKind::Channel: return OnChannel(route);
    }
  }

  void Answer(const http::request<http::string_body>& request, std::string body,
              std::string_view type, bool any_origin, http::status status = http::status::ok) {
    if (request.method() != http::verb::get) return Refuse(400, "only GET", std::nullopt);
    auto response = TextResponse(status, request.version(), std::move(body));
    response.set(http::field::content_type, type);
    if (any_origin) response.set(http::field::access_control_allow_origin, "*");
    Reply(stream_, std::move(response));
  }

  // An upgrade has its handshake checked first; a plain GET skips that and goes through the same
  // source, registry and admission checks. AnswerEnd weighs the results and picks an HTTP answer,
  // an upgrade, or an upgrade followed by a close.
  void OnChannel(const Route& route) {
    auto& request = parser_->get();
    const bool upgrade = AsksForWebSocket(FirstValue(request, http::field::upgrade));
    if (upgrade) {
      if (auto fault = CheckHandshake(Handshake(request)))
        return Refuse(fault->status, fault->why, route);
    } else if (request.method() != http::verb::get) {
      return Refuse(400, "only GET", route);
    }
    std::string source =
        RequestSource(peer_, ForwardedFor(request), state_->config.trusted_proxies);
    EndRequest end{route.side, upgrade, {}, state_->registry->Check(route.id, route.side, source)};
    // The page end alone goes through the origin and token rules; for a helper this field keeps
    // its initial value.
    if (route.side == Side::Page) end.page = Admit(request, route);
    EndAnswer answer = AnswerEnd(end);
    // Counted only when the client is really told 429: a busy source whose request gets another
    // answer does not count here.
    if (answer.kind == AnswerKind::Http && end.status == JoinStatus::SourceBusy &&
        answer.code == 429) {
      state_->metrics.SourceLimited(SourceLimit::Unpaired);
    }
    WsEnd ws_end{route.id, route.side, std::move(source)};
    switch (answer.kind) {
      case AnswerKind::Http: return Refuse(answer.code, answer.why, route, answer.text);
      case AnswerKind::Upgrade:
        // The stream and the request leave this object here, so treat stream_ and the parser as
        // gone afterwards.
        return StartWebSocket<Stream>(std::move(*stream_), parser_->release(), std::move(ws_end),
                                      state_, std::nullopt);
      case AnswerKind::CloseAfterUpgrade:
        return StartWebSocket<Stream>(std::move(*stream_), parser_->release(), std::move(ws_end),
                                      state_, answer);
    }
  }

  static HeaderValue FirstValue(const http::request<http::string_body>& request,
                                http::field field) {
    auto it = request.find(field);
    return it == request.end() ? HeaderValue() : HeaderValue(it->value());
  }

  // Every X-Forwarded-For header, in order, as one list.
  static std::string ForwardedFor(const http::request<http::string_body>& request) {
    std::string out;
    // Beast keeps fields of the same name next to each other, so the walk can stop at the first
    // other name. Two headers "a" and "b, c" give "a,b, c".
    for (auto it = request.find("X-Forwarded-For");
         it != request.end() && beast::iequals(it->name_string(), "X-Forwarded-For"); ++it) {
      if (!out.empty()) out += ",";
      out += it->value();
    }
    return out;
  }

  static HandshakeRequest Handshake(const http::request<http::string_body>& request) {
    HandshakeRequest out;
    out.http_version = request.version();
    out.get = request.method() == http::verb::get;
    out.host = request.count(http::field::host) > 0;
    out.connection = FirstValue(request, http::field::connection);
    out.upgrade = FirstValue(request, http::field::upgrade);
    out.key = FirstValue(request, http::field::sec_websocket_key);
    // Counted as well as read, because FirstValue shows only the first of several and
    // CheckHandshake refuses a repeated key.
    out.key_count = request.count(http::field::sec_websocket_key);
    out.version = FirstValue(request, http::field::sec_websocket_version);
    return out;
  }

  Admission Admit(const http::request<http::string_body>& request, const Route& route) {
    std::optional<std::string_view> origin;
    // Two Origin headers count as none, so neither is picked over the other.
    if (request.count(http::field::origin) == 1) origin = request[http::field::origin];
    std::string protocols;
    for (auto it = request.find(http::field::sec_websocket_protocol);
         it != request.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
      if (!protocols.empty()) protocols += ",";
      protocols += it->value();
    }
    PageRules rules{&state_->origins, state_->secrets.get(),
                    static_cast<std::int64_t>(std::time(nullptr)),
                    state_->config.max_token_lifetime_seconds};
    return AdmitPage(PageRequest{origin, protocols, route.id}, rules);
  }

  // `why` goes to the log; the client is told `text` (when not given, `why`).
  void Refuse(int status, std::string_view why, const std::optional<Route>& route,
              std::string_view text = {}) {
    state_->metrics.Refused(status);
    if (route) {
      logging::Log("relay: refused ", SideName(route->side), " for channel ", ShortId(route->id),
                   ": ", status, " ", why);
    } else {
      beast::error_code ec;
      auto peer = beast::get_lowest_layer(*stream_).socket().remote_endpoint(ec);
      logging::Log("relay: refused request from ",
                   ec ? std::string("?") : peer.address().to_string(), ": ", status, " ", why);
    }
    // A request that failed within its header has no version to echo; 11 stands for HTTP/1.1.
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    auto response = TextResponse(static_cast<http::status>(status), version,
                                 std::string(text.empty() ? why : text) + "\n");
    if (status == 426) {
      response.set(http::field::upgrade, "websocket");
      response.set(http::field::sec_websocket_version, "13");
    }
    Reply(stream_, std::move(response));
  }

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<ServerState> state_;
  const Listener listener_;
  const std::string peer_;  // the TCP peer's address
  bool bounded_;
  // Room for the largest header and body together: 8192 + 1024 = 9216 bytes.
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Either closes the socket unanswered or starts a connection that lives on through its own
// handlers; returns without waiting for it.
void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                     Listener listener) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  // Peers whose address cannot be read share the name "?" and so one bound; it matches no trusted
  // proxy, since those are decoded from IP addresses.
  std::string peer = ec ? std::string("?") : CanonicalAddress(remote.address().to_string());
  const auto& trusted = state->config.trusted_proxies;
  // A trusted proxy bounds its own clients; the relay cannot tell them apart before their
  // request is read.
  bool bounded = listener == Listener::Public &&
                 std::find(trusted.begin(), trusted.end(), peer) == trusted.end();
  if (bounded) {
    // The place taken by a successful Admit has to be given back through Done, which is why the
    // bounded flag travels into HttpConnection.
    if (auto limit = state->bounds.Admit(peer, ConnectionBounds::Clock::now())) {
      state->metrics.SourceLimited(*limit);
      socket.close(ec);  // nothing is answered: answering is what the bound saves
      return;
    }
  }
  if (state->tls && listener == Listener::Public) {
    // Built in a statement of its own, because the next one moves state away.
    auto stream = std::make_shared<TlsStream>(std::move(socket), *state->tls);
    std::make_shared<HttpConnection<TlsStream>>(std::move(stream), std::move(state), listener,
                                                std::move(peer), bounded)
        ->Start();
  } else {
    auto stream = std::make_shared<PlainStream>(std::move(socket));
    std::make_shared<HttpConnection<PlainStream>>(std::move(stream), std::move(state), listener,
                                                  std::move(peer), bounded)
        ->Start();
  }
}

}  // namespace kartozweb::relay
