#include "relay/http_front.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <ctime>
#include <optional>

#include "logging/logger.hpp"
#include "relay/admission.hpp"
#include "relay/server_state.hpp"
#include "relay/ws_session.hpp"

namespace kartozweb::relay {
namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024;

template <class Stream>
class HttpConnection final : public PendingConnection, public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(std::shared_ptr<Stream> stream, std::shared_ptr<ServerState> state)
      : stream_(std::move(stream)), state_(std::move(state)) {
    state_->pending.insert(this);
  }
  ~HttpConnection() { state_->pending.erase(this); }

  void Start() {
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
    http::async_read(*stream_, buffer_, *parser_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      self->OnRequest(ec);
    });
  }

  void OnRequest(const beast::error_code& ec) {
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
    if (state_->shutting_down) {
      Refuse(503, "relay shutting down", std::nullopt);
      return;
    }
    auto& request = parser_->get();
    Route route = ParseTarget(request.target());
    switch (route.kind) {
      case RouteKind::Health:
        // A draining instance still serves its channels; the 503 tells balancers and
        // pages to start new ones elsewhere.
        if (state_->draining) {
          return Answer(request, "draining\n", "text/plain; charset=utf-8", http::status::service_unavailable);
        }
        return Answer(request, "ok\n", "text/plain; charset=utf-8");
      case RouteKind::Metrics:
        return Answer(request, state_->metrics.Render(), "text/plain; version=0.0.4; charset=utf-8");
      case RouteKind::Unknown:
      case RouteKind::BadChannel:
        return Refuse(404, "unknown path", std::nullopt);
      case RouteKind::Channel:
        return Upgrade(route);
    }
  }

  void Answer(const http::request<http::string_body>& request, std::string body, std::string_view type,
              http::status status = http::status::ok) {
    if (request.method() != http::verb::get) return Refuse(400, "only GET", std::nullopt);
    auto response = TextResponse(status, request.version(), std::move(body));
    response.set(http::field::content_type, type);
    response.set(http::field::access_control_allow_origin, "*");
    Reply(stream_, std::move(response));
  }

  void Upgrade(const Route& route) {
    auto& request = parser_->get();
    if (!beast::websocket::is_upgrade(request)) return Refuse(400, "not a WebSocket upgrade", route);
    if (route.side == Side::Page) {
      std::optional<std::string_view> origin;
      if (request.count(http::field::origin) == 1) origin = request[http::field::origin];
      std::string protocols;
      for (auto it = request.find(http::field::sec_websocket_protocol);
           it != request.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
        if (!protocols.empty()) protocols += ",";
        protocols += it->value();
      }
      PageRules rules{&state_->origins, state_->secrets.get(), static_cast<std::int64_t>(std::time(nullptr)),
                      state_->config.max_token_lifetime_seconds};
      Admission admission = AdmitPage(PageRequest{origin, protocols, route.id}, rules);
      if (admission.status != 0) return Refuse(admission.status, admission.why, route);
    }
    StartWebSocket<Stream>(std::move(*stream_), parser_->release(), route.id, route.side, state_);
  }

  void Refuse(int status, std::string_view why, const std::optional<Route>& route) {
    state_->metrics.Refused(status);
    if (route) {
      logging::Log("relay: refused ", SideName(route->side), " for channel ", ShortId(route->id), ": ", status, " ",
                   why);
    } else {
      beast::error_code ec;
      auto peer = beast::get_lowest_layer(*stream_).socket().remote_endpoint(ec);
      logging::Log("relay: refused request from ", ec ? std::string("?") : peer.address().to_string(), ": ", status,
                   " ", why);
    }
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    Reply(stream_, TextResponse(static_cast<http::status>(status), version, std::string(why) + "\n"));
  }

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<ServerState> state_;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void ServeConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state) {
  if (state->tls) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), *state->tls);
    std::make_shared<HttpConnection<TlsStream>>(std::move(stream), std::move(state))->Start();
  } else {
    auto stream = std::make_shared<PlainStream>(std::move(socket));
    std::make_shared<HttpConnection<PlainStream>>(std::move(stream), std::move(state))->Start();
  }
}

}  // namespace kartozweb::relay
