#include "sdk/client.hpp"

#include <optional>

#include "cardconn/conn.hpp"
#include "logging/logger.hpp"
#include "sdk/messages.hpp"
#include "sdk/redact.hpp"
#include "sdk/wire.hpp"
#include "secret/wipe.hpp"
#include "textform/forms.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::sdk {
namespace {

using logging::Log;

// A whole message for the log, redacted; the unredacted text made on the way is wiped.
void LogDescribed(std::string_view what, const RawMessage& message) {
  std::string described = Describe(message);
  Log(what, LoggableServerText(described));
  secret::Wipe(described);
}

// One session: the server's connection and, if it could be made, the card's. Both are
// released when the session object dies, on every way out.
class Session {
 public:
  // `card` is the connection to the card, or why there is none.
  Session(websocket::Connection& ws, Expected<cardconn::Conn> card, DeviceInfoResponse info,
          SessionObserver* observer)
      : ws_(ws), info_(std::move(info)), observer_(observer) {
    if (card) {
      card_.emplace(std::move(*card));
    } else {
      card_error_ = card.error();
    }
  }

  Expected<Result> Serve();

 private:
  // Gives an error when the session is to end with it.
  std::error_code Dispatch(const RawMessage& message);
  std::error_code ServeApduBatch(const RawMessage& request);
  std::error_code ServeDeviceInfo(const RawMessage& request);
  Expected<Result> Finish(const RawMessage& notification);
  void readWebsocketClose();
  void CardFailed(const std::error_code& error);

  websocket::Connection& ws_;
  std::optional<cardconn::Conn> card_;
  std::error_code card_error_;  // why there is no card connection
  DeviceInfoResponse info_;
  SessionObserver* observer_;
};

Expected<Result> Session::Serve() {
  for (;;) {
    auto message = readRawMessage(ws_);
    if (!message) {
      if (message.error() == Error::Disconnected) return Fail(Error::Disconnected);
      if (message.error() == Error::InvalidMessage) {
        (void)writeError(ws_, std::nullopt, kErrorCodeInvalidMessage,
                         std::error_code(Error::InvalidMessage).message());
      } else {
        (void)writeError(ws_, std::nullopt, kErrorCodeUnknown, "Unknown error");
      }
      continue;
    }
    const MessageKind kind = KindOf(*message);
    if (kind == MessageKind::Notification &&
        (*message->action == kActionCloseSuccess || *message->action == kActionCloseFailure)) {
      return Finish(*message);
    }
    const std::error_code ec = Dispatch(*message);
    // The text that carried a batch's commands, as the message held it.
    if (message->arguments) secret::Wipe(*message->arguments);
    if (ec) return Fail(ec);
  }
}

std::error_code Session::Dispatch(const RawMessage& message) {
  switch (KindOf(message)) {
    case MessageKind::Request:
      if (*message.action == kActionApdu) return ServeApduBatch(message);
      if (*message.action == kActionDeviceInfo) return ServeDeviceInfo(message);
      Log("sdk: unknown request action ", *message.action);
      (void)writeError(ws_, std::nullopt, kErrorCodeUnexpectedMessage,
                       "Unknown request action " + std::to_string(*message.action));
      return {};
    case MessageKind::Notification:
      Log("sdk: unknown notification action ", *message.action);
      (void)writeError(ws_, std::nullopt, kErrorCodeUnexpectedMessage,
                       "Unknown notification action " + std::to_string(*message.action));
      return {};
    case MessageKind::Response:
      Log("sdk: unexpected response message");
      LogDescribed("sdk: response message: ", message);
      (void)writeError(ws_, std::nullopt, kErrorCodeUnexpectedMessage,
                       "Unexpected response message");
      return {};
    case MessageKind::ErrorReport:
      Log("sdk: got an error from the server; ignoring");
      LogDescribed("sdk: error message: ", message);
      return {};
    case MessageKind::Unrecognised:
      (void)writeError(ws_, std::nullopt, kErrorCodeInvalidMessage, "Unrecognized message format");
      return {};
  }
  return {};
}

std::error_code Session::ServeApduBatch(const RawMessage& request) {
  if (!card_) {
    CardFailed(card_error_);
    (void)writeError(ws_, request.id, kErrorCodeNoCard, "Cannot connect to card");
    return {};
  }
  auto batch = decodeApduRequest(request.arguments);
  if (!batch) return Error::InvalidMessage;
  ApduResponse responses;
  responses.rapdus.reserve(batch->apdus.size());
  for (Bytes& command : batch->apdus) {
    auto response = card_->TransmitApdu(command);
    const std::string loggable = response ? std::string() : LoggableApdu(command);
    const bool reached_card = !command.empty();
    // Sent (or not): the command, a PIN maybe, is not kept a moment longer than needed.
    secret::Wipe(command);
    if (!response) {
      Log("sdk: failed to transmit apdu: ", response.error());
      Log("sdk: tried to transmit: ", loggable);
      // An empty command is the server's fault: it never reached the card.
      if (reached_card) CardFailed(response.error());
      (void)writeError(ws_, request.id, kErrorCodeTransmitFailed, response.error().message());
      return {};
    }
    responses.rapdus.push_back(std::move(*response));
  }
  return WriteApduResponse(ws_, request.id, responses);
}

std::error_code Session::ServeDeviceInfo(const RawMessage& request) {
  RawMessage answer;
  answer.id = request.id;
  answer.arguments = EncodeDeviceInfo(info_);
  return writeRawMessage(ws_, answer);
}

Expected<Result> Session::Finish(const RawMessage& notification) {
  // All three are required for success and failure alike. The result field is not tested, only
  // copied as it came.
  if (!notification.cause || !notification.cause_args || !notification.retry_enabled) {
    Log("sdk: close message missing required arguments");
    return Fail(Error::InvalidMessage);
  }
  Result result;
  result.success = *notification.action == kActionCloseSuccess;
  result.cause = *notification.cause;
  result.cause_args = *notification.cause_args;
  result.retry_enabled = *notification.retry_enabled;
  result.result = notification.result;
  // The verdict is already complete, so whatever happens while waiting for the close is logged and
  // cannot change it.
  readWebsocketClose();
  return result;
}

void Session::CardFailed(const std::error_code& error) {
  if (!observer_) return;
  observer_->CardFailed(error == cardconn::Error::ServiceUnavailable ? CardFault::ServiceUnavailable
                                                                     : CardFault::CardUnavailable);
}

void Session::readWebsocketClose() {
  auto message = ws_.Read(kCloseWait);
  if (message) {
    Log("sdk: expected websocket close, got: ",
        LoggableServerMessageHex(message->data, message->type == websocket::MessageType::Binary));
    return;
  }
  const websocket::Failure& failure = message.error();
  // 1006 means the connection ended without any close frame: that is a read failure.
  if (failure.code == websocket::Error::Closed && failure.close_status != 1006) {
    if (failure.close_status != 1000) {
      Log("sdk: unexpected websocket close code ", failure.close_status, ": ",
          LoggableServerText(failure.close_reason));
    }
    return;
  }
  Log("sdk: error reading websocket close: ", LoggableServerText(failure.text));
}

// Only TLS and certificate failures are told apart; every other reason for a failed opening
// becomes CouldNotConnect.
std::error_code ConnectError(const websocket::Failure& failure) {
  bool tls = failure.code == websocket::Error::Tls || failure.code == websocket::Error::Certificate;
  return tls ? Error::SSLProblem : Error::CouldNotConnect;
}

}  // namespace

Expected<std::unique_ptr<Client>> Client::NewClient(std::string version, std::string unique_id,
                                                    pcsc::Api& api, Options options) {
  auto ctx = pcsc::Context::Establish(api);
  if (!ctx) return Fail(ctx.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Client>(
      new Client(std::move(*ctx), std::move(version), std::move(unique_id), std::move(options)));
}

Client::~Client() { Destroy(); }

void Client::Destroy() {
  if (!ctx_.valid()) return;
  if (std::error_code ec = ctx_.Cancel()) Log("sdk: failed to cancel context: ", ec, "; ignoring");
  if (std::error_code ec = ctx_.Release())
    Log("sdk: failed to release context: ", ec, "; ignoring");
}

Expected<Result> Client::DoSession(const std::string& reader_name, const std::string& endpoint,
                                   SessionObserver* observer) {
  // One thread reads, transmits and writes in turn: the session's own thread can run the
  // network operations, with no hand-over to another thread and back on every message.
  websocket::Connection ws(websocket::Threading::CallerThread);
  websocket::Options options;
  options.subprotocols = {std::string(kSubprotocol)};
  options.environment = options_.environment;
  options.limits = options_.limits;
  if (auto failure = ws.Open(endpoint, options)) {
    Log("sdk: could not connect to endpoint ", endpoint, ": ", LoggableServerText(failure->text));
    return Fail(ConnectError(*failure));
  }
  // The session never closes with a handshake of its own: when it ends, the connection
  // just goes away.
  struct CloseOnExit {
    websocket::Connection& ws;
    ~CloseOnExit() { ws.CloseNetwork(); }
  } close_on_exit{ws};

  ws.SetReadLimit(kIncomingMessageLimit);
  if (std::string selected = ws.Subprotocol(); selected != kSubprotocol) {
    Log("sdk: unsupported subprotocol: ", LoggableServerText(selected));
    return Fail(Error::UnsupportedProtocolVersion);
  }
  // Only now, with a server that answered as one, is the card taken: a server that cannot
  // be reached never has the card reset or the user told that it is in use.
  auto card = cardconn::Conn::New(ctx_, reader_name);
  if (!card) {
    Log("sdk: could not connect to card reader ", reader_name, ": ", card.error());
  } else if (observer) {
    observer->CardInUse();
  }
  Session session(ws, std::move(card), MakeDeviceInfo(version_, reader_name, unique_id_), observer);
  return session.Serve();
}

}  // namespace kartozweb::sdk
