/*
 * Carries one end of a channel over a WebSocket through chained callbacks. Start joins the channel
 * before accepting the upgrade, and answers with plain HTTP if the join is refused. Once accepted,
 * a complete text message goes to the channel and the next read follows, while each finished write
 * starts the next from the queue. Close lets queued messages go out before its close frame. The
 * flags at the end of the class tie these chains together, keeping reads and writes to one of each
 * at a time, and rely on everything running on one thread.
 */
#include "relay/ws_session.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <optional>

#include "logging/logger.hpp"
#include "relay/admission.hpp"
#include "relay/page_message.hpp"
#include "relay/server_state.hpp"

namespace kartozweb::relay {
namespace {

namespace websocket = boost::beast::websocket;

// How long a socket that is being closed may take to say goodbye (queue written, close
// frames exchanged) before it is dropped.
constexpr std::chrono::seconds kCloseTimeout{10};

// Must be owned by a shared_ptr before Start runs. Each pending handler holds another one, so the
// session lives as long as an operation or the close timer is outstanding.
template <class Stream>
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, http::request<http::string_body> request, std::string id, Side side,
            std::shared_ptr<ServerState> state)
      : ws_(std::move(stream)), request_(std::move(request)), id_(std::move(id)), side_(side),
        state_(std::move(state)), close_timer_(ws_.get_executor()) {}

  ~WsSession() {
    // The registry was given a bare `this`, so the session detaches before it is gone. channel_ is
    // empty if the join was refused.
    if (channel_) channel_->Detach(side_);
  }

  void Start() {
    JoinResult joined = state_->registry->Join(id_, side_, this);
    if (joined.status != JoinStatus::Joined) {
      Refuse(joined.status);
      return;
    }
    channel_ = std::move(joined.channel);
    // The deadline of the underlying stream is switched off before the WebSocket timeouts take
    // over; left running, it could end a healthy long-lived connection.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The size limit is ours (see DoRead): Beast's own check would, over TLS, end the read
    // with a TLS error instead of telling us why it closed.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    bool page = side_ == Side::Page;
    ws_.set_option(websocket::stream_base::decorator([page](websocket::response_type& response) {
      if (page) response.set(http::field::sec_websocket_protocol, kRelayProtocol);
    }));
    ws_.async_accept(request_, [self = this->shared_from_this()](const beast::error_code& ec) { self->OnAccept(ec); });
  }

  void Send(std::string message) override {
    // Messages are accepted before the upgrade is done: DoWrite returns while open_ is false, and
    // OnAccept calls it again. After Close or the end of the connection they are dropped silently.
    if (gone_ || close_code_) return;
    queue_.push_back(std::move(message));
    DoWrite();
  }

  // Includes the message being written, which is popped only after its write succeeds.
  std::size_t Queued() const override { return queue_.size(); }

  void Close(std::uint16_t code) override {
    // The first code wins; later calls neither change it nor restart the timer.
    if (gone_ || close_code_) return;
    close_code_ = code;
    // A peer that stops reading must not keep the socket for ever.
    close_timer_.expires_after(kCloseTimeout);
    close_timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
    DoWrite();
  }

  void ResumeReading() override {
    if (!paused_ || !open_ || gone_ || close_code_) return;
    paused_ = false;
    DoRead();
  }

 private:
  void Refuse(JoinStatus status) {
    bool conflict = status == JoinStatus::Taken || status == JoinStatus::Finished;
    int code = conflict ? 409 : 503;
    std::string_view why = status == JoinStatus::Taken      ? "already connected"
                           : status == JoinStatus::Finished ? "channel finished"
                           : status == JoinStatus::Full     ? "relay full"
                                                            : "relay shutting down";
    state_->metrics.Refused(code);
    logging::Log("relay: refused ", SideName(side_), " for channel ", ShortId(id_), ": ", code, " ", why);
    // The upgrade has not begun, so the stream can be taken out of ws_ and used for an ordinary
    // HTTP answer. ws_ must not be used after this.
    auto stream = std::make_shared<Stream>(std::move(ws_.next_layer()));
    Reply(stream, TextResponse(static_cast<http::status>(code), request_.version(), std::string(why) + "\n"));
  }

  void OnAccept(const beast::error_code& ec) {
    request_ = {};
    if (ec) {
      gone_ = true;
      channel_->Left(side_);
      return;
    }
    open_ = true;
    DoWrite();
    DoRead();
  }

  void DoRead() {
    if (gone_ || close_code_ || reading_) return;
    // The channel is asked only between messages. Once part of a message is in the buffer, reading
    // continues until it is complete or refused.
    if (buffer_.size() == 0 && !channel_->MayRead(side_)) {
      paused_ = true;
      return;
    }
    reading_ = true;
    // At most one byte past the limit: enough to know the message is too big, so neither
    // memory nor the refusal depend on how the peer framed it.
    ws_.async_read_some(buffer_, limit_ + 1 - buffer_.size(),
                        [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                          self->OnRead(ec);
                        });
  }

  void OnRead(const beast::error_code& ec) {
    reading_ = false;
    if (ec) {
      gone_ = true;
      queue_.clear();
      channel_->Left(side_);
      return;
    }
    // Checked after every partial read, so a binary message is refused at its first piece.
    // Returning without DoRead stops the reading here, as it does for an oversized message.
    if (ws_.got_binary()) {
      buffer_.clear();
      channel_->Violation(side_, CloseReason::BinaryMessage);
      return;
    }
    // With the helper's limit of 65536 and 60000 bytes held, the last read asked for at most 5537
    // more. A full 65536 is still allowed; byte 65537 marks the message as too big.
    if (buffer_.size() > limit_) {
      buffer_.clear();
      channel_->Violation(side_, CloseReason::MessageTooBig);
      return;
    }
    if (!ws_.is_message_done()) {
      DoRead();
      return;
    }
    std::string message = beast::buffers_to_string(buffer_.data());
    // Emptied before the channel gets the message, because DoRead takes an empty buffer to mean
    // that no message is half read.
    buffer_.clear();
    channel_->Received(side_, std::move(message));
    DoRead();
  }

  void DoWrite() {
    if (!open_ || writing_ || gone_) return;
    if (queue_.empty()) {
      // Reached only when nothing is queued, which is what puts the close frame after the last
      // message.
      if (close_code_ && !closing_) {
        closing_ = true;
        ws_.async_close(websocket::close_reason(*close_code_), [self = this->shared_from_this()](const beast::error_code&) {
          self->gone_ = true;
          self->close_timer_.cancel();
        });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    // The write reads the string in place. Adding to the back of a deque does not move its
    // elements, so Send may queue more meanwhile.
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnWrite(ec); });
  }

  void OnWrite(const beast::error_code& ec) {
    writing_ = false;
    if (ec) {
      gone_ = true;
      queue_.clear();
      channel_->Left(side_);
      return;
    }
    // Popped before the channel is told, so that Queued no longer counts this message if it is
    // asked from there.
    queue_.pop_front();
    channel_->Drained(side_);
    DoWrite();
  }

  websocket::stream<Stream> ws_;
  http::request<http::string_body> request_;
  const std::string id_;
  const Side side_;
  std::shared_ptr<ServerState> state_;
  // Empty until the join succeeds. The read, write and accept handlers use it unchecked because
  // none of them is started before that.
  std::shared_ptr<Channel> channel_;
  boost::asio::steady_timer close_timer_;
  const std::size_t limit_ = side_ == Side::Page ? kPageMessageLimit : kHelperMessageLimit;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::optional<std::uint16_t> close_code_;
  bool open_ = false;     // the upgrade is done
  bool reading_ = false;
  bool paused_ = false;   // waiting for the other end's queue to drain
  bool writing_ = false;
  bool closing_ = false;  // the close frame is on its way
  bool gone_ = false;     // the connection has ended; nothing more is sent
};

}  // namespace

template <class Stream>
void StartWebSocket(Stream stream, http::request<http::string_body> request, std::string id, Side side,
                    std::shared_ptr<ServerState> state) {
  // After Start returns, only pending handlers keep the session alive. A refused one has none and
  // is destroyed on return, its stream having moved to the reply.
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), std::move(request), std::move(id), side,
                                                      std::move(state));
  session->Start();
}

// The template's body is visible only here, so these two instantiations provide the code that the
// header's extern declarations promise.
template void StartWebSocket<PlainStream>(PlainStream, http::request<http::string_body>, std::string, Side,
                                          std::shared_ptr<ServerState>);
template void StartWebSocket<TlsStream>(TlsStream, http::request<http::string_body>, std::string, Side,
                                        std::shared_ptr<ServerState>);

}  // namespace kartozweb::relay
