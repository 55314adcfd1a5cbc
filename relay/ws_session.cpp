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
// How long one message may take to be written. A peer that stops reading for longer is
// dropped; without this, two ends that both stop reading would hold their sockets for ever
// (the relay stops reading one end while the other end's queue is full).
constexpr std::chrono::seconds kWriteTimeout{60};

// A session goes through its phases in order, never back:
//
//   accepting ──(upgrade written)──> open ──(the channel closes it)──> closing ──> gone
//       │  └──(refused: upgrade written, then closed)──────────────────┘             │
//       │                                  └──(the peer's close frame)──> leaving ──>┤
//       └──────────(upgrade fails)──────┴──────(read or write fails)─────────────────┘
//
// Beside the phase, only the operations in flight (one read, one write: Beast allows no
// more) and whether reading waits for the other end are kept.
template <class Stream>
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, http::request<http::string_body> request, WsEnd end,
            std::shared_ptr<ServerState> state, std::optional<EndAnswer> refusal)
      : ws_(std::move(stream)),
        request_(std::move(request)),
        id_(std::move(end.id)),
        side_(end.side),
        source_(std::move(end.source)),
        state_(std::move(state)),
        refusal_(refusal),
        deadline_(ws_.get_executor()) {
    ++state_->sessions;
  }

  ~WsSession() {
    if (channel_) channel_->Detach(side_);
    state_->SessionEnded();
  }

  // The request has passed every check before the upgrade. The end joins its channel only
  // once the upgrade is complete: an upgrade that fails leaves no trace.
  void Start() {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The size limit is ours (see DoRead): Beast's own check would, over TLS, end the read
    // with a TLS error instead of telling us why it closed.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    bool page = side_ == Side::Page;
    ws_.set_option(websocket::stream_base::decorator([page](websocket::response_type& response) {
      // Without one the WebSocket layer would name itself and its version.
      response.set(http::field::server, "kartozweb-relay");
      if (page) response.set(http::field::sec_websocket_protocol, kRelayProtocol);
    }));
    // The peer's close frame is its leaving: the channel hears it at once, not when the
    // close handshake and TCP have ended (a peer may keep TCP open after its close frame).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) OnCloseFrame();
    });
    if (refusal_) Close(static_cast<std::uint16_t>(refusal_->code));
    ws_.async_accept(request_, [self = this->shared_from_this()](const beast::error_code& ec) {
      self->OnAccept(ec);
    });
  }

  void Send(std::string message) override {
    if (close_code_ != 0 || phase_ == Phase::Leaving || phase_ == Phase::Gone) return;
    queue_.push_back(std::move(message));
    DoWrite();
  }

  // Includes the message being written, which is popped only after its write succeeds.
  std::size_t Queued() const override { return queue_.size(); }

  void Close(std::uint16_t code) override {
    if (close_code_ != 0 || phase_ == Phase::Leaving || phase_ == Phase::Gone) return;
    close_code_ = code;
    auto keep = std::move(keep_while_paused_);  // the close below holds us from now on
    // A peer that stops reading must not keep the socket for ever.
    ArmDeadline(kCloseTimeout);
    if (phase_ == Phase::Accepting) return;  // the close follows the upgrade (OnAccept)
    phase_ = Phase::Closing;
    DoWrite();
  }

  void ResumeReading() override {
    if (!keep_while_paused_ || phase_ != Phase::Open) return;
    auto keep = std::move(keep_while_paused_);
    DoRead();
  }

 private:
  enum class Phase {
    Accepting,  // the upgrade's answer is being written
    Open,       // messages both ways
    Closing,    // the channel closed it: the queue is written, then the close frame
    Leaving,    // the peer sent its close frame: the channel has been told; the WebSocket
                // layer answers the frame and ends TCP, within kCloseTimeout
    Gone,       // the connection has ended: nothing more is written or read
  };

  // Nothing more is sent; a message being written stays until its write completes (the
  // write reads from it).
  void DropQueue() {
    if (writing_ && !queue_.empty()) {
      queue_.erase(queue_.begin() + 1, queue_.end());
    } else {
      queue_.clear();
    }
  }

  void OnCloseFrame() {
    if (phase_ != Phase::Open) return;  // closing: this is the answer to our own close frame
    phase_ = Phase::Leaving;
    DropQueue();
    ArmDeadline(kCloseTimeout);
    if (channel_) channel_->Left(side_);
  }

  // The upgrade is complete: refused (told by the close), or joined.
  void Opened() {
    if (!refusal_) {
      JoinResult joined = state_->registry->Join(id_, side_, this, source_);
      if (joined.status == JoinStatus::Joined) {
        channel_ = std::move(joined.channel);
        return;
      }
      refusal_ = AnswerLateJoin(joined.status);
      Close(static_cast<std::uint16_t>(refusal_->code));
    }
    state_->metrics.RefusedByClose(refusal_->code);
    logging::Log("relay: refused ", SideName(side_), " for channel ", ShortId(id_), ": ",
                 refusal_->code, " ", refusal_->why, " (closed after the upgrade)");
  }

  // The connection has ended (read or write failed, or the upgrade did): the channel hears
  // that this end left, unless it closed the end itself.
  void Ended() {
    bool told = close_code_ != 0 || phase_ == Phase::Leaving;  // the channel knows already
    phase_ = Phase::Gone;
    DropQueue();
    // Nothing left to bound, unless a write is still in flight (the deadline drops it).
    if (!writing_) deadline_.cancel();
    if (channel_ && !told) channel_->Left(side_);
  }

  void OnAccept(const beast::error_code& ec) {
    request_ = {};
    if (ec) {
      Ended();
      return;
    }
    phase_ = Phase::Open;  // the channel may send to us as we join
    Opened();
    if (close_code_ != 0) phase_ = Phase::Closing;
    DoWrite();
    DoRead();
  }

  void DoRead() {
    if (phase_ != Phase::Open || reading_) return;
    if (buffer_.size() == 0 && !channel_->MayRead(side_)) {
      // No operation of ours is pending now, and the channel holds us by a plain pointer:
      // without this the session would end here. ResumeReading or Close lets go.
      keep_while_paused_ = this->shared_from_this();
      return;
    }
    reading_ = true;
    // At most one byte past the limit: enough to know the message is too big, so neither
    // memory nor the refusal depend on how the peer framed it.
    ws_.async_read_some(buffer_, limit_ + 1 - buffer_.size(),
                        [self = this->shared_from_this()](const beast::error_code& ec,
                                                          std::size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    reading_ = false;
    if (phase_ == Phase::Gone) return;
    if (ec) {
      Ended();
      return;
    }
    if (phase_ != Phase::Open) return;  // closing: what arrives now is not passed on
    if (ws_.got_binary()) {
      buffer_.clear();
      channel_->Violation(side_, CloseReason::BinaryMessage);
      return;
    }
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
    buffer_.clear();
    channel_->Received(side_, std::move(message));
    DoRead();
  }

  // Drops the connection unless cancelled (or re-armed) in time.
  void ArmDeadline(std::chrono::seconds timeout) {
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
  }

  void DoWrite() {
    if (writing_ || phase_ == Phase::Accepting || phase_ == Phase::Leaving || phase_ == Phase::Gone)
      return;
    if (queue_.empty()) {
      if (phase_ == Phase::Closing) {
        writing_ = true;  // the close frame is the last write
        std::string_view text = refusal_ ? refusal_->text : std::string_view();
        websocket::close_reason reason(close_code_);
        reason.reason.assign(text.data(), text.size());
        ws_.async_close(reason, [self = this->shared_from_this()](const beast::error_code&) {
          self->writing_ = false;
          self->phase_ = Phase::Gone;
          self->deadline_.cancel();
        });
      }
      return;
    }
    writing_ = true;
    if (phase_ == Phase::Open) ArmDeadline(kWriteTimeout);
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                      self->OnWrite(ec);
                    });
  }

  void OnWrite(const beast::error_code& ec) {
    writing_ = false;
    if (phase_ == Phase::Gone) return;
    if (phase_ == Phase::Open) deadline_.cancel();
    if (ec) {
      Ended();
      return;
    }
    if (!queue_.empty()) queue_.pop_front();
    if (channel_) channel_->Drained(side_);
    DoWrite();
  }

  websocket::stream<Stream> ws_;
  http::request<http::string_body> request_;
  const std::string id_;
  const Side side_;
  const std::string source_;
  std::shared_ptr<ServerState> state_;
  std::optional<EndAnswer> refusal_;    // the upgrade is completed only to tell the client this
  std::shared_ptr<Channel> channel_;    // once joined
  boost::asio::steady_timer deadline_;  // for the write in flight, or for closing
  const std::size_t limit_ = side_ == Side::Page ? kPageMessageLimit : kHelperMessageLimit;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  Phase phase_ = Phase::Accepting;
  std::uint16_t close_code_ = 0;  // once the channel has closed this end: the close frame's code
  bool reading_ = false;
  bool writing_ = false;
  // Set while reading waits for the other end's queue to drain: no operation of ours is
  // pending then, so this keeps the session alive.
  std::shared_ptr<WsSession> keep_while_paused_;
};

}  // namespace

template <class Stream>
void StartWebSocket(Stream stream, http::request<http::string_body> request, WsEnd end,
                    std::shared_ptr<ServerState> state, std::optional<EndAnswer> refusal) {
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), std::move(request),
                                                     std::move(end), std::move(state), refusal);
  session->Start();
}

template void StartWebSocket<PlainStream>(PlainStream, http::request<http::string_body>, WsEnd,
                                          std::shared_ptr<ServerState>, std::optional<EndAnswer>);
template void StartWebSocket<TlsStream>(TlsStream, http::request<http::string_body>, WsEnd,
                                        std::shared_ptr<ServerState>, std::optional<EndAnswer>);

}  // namespace kartozweb::relay
