#include "sdk/client.hpp"

#include "cardconn/conn.hpp"
#include "logging/logger.hpp"
#include "sdk/messages.hpp"
#include "sdk/redact.hpp"
#include "sdk/wire.hpp"
#include "textform/forms.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::sdk {
namespace {

using logging::Log;

// One session: the server's connection and, if it could be made, the card's. Both are
// released when the session object dies, on every way out.
class Session {
 public:
  Session(websocket::Connection& ws, std::unique_ptr<cardconn::Conn> card, deviceInfoResponse info)
      : ws_(ws), card_(std::move(card)), info_(std::move(info)) {}

  Expected<Result> Serve();

 private:
  // Gives an error when the session is to end with it.
  std::error_code Dispatch(const rawMessage& message);
  std::error_code ServeApduBatch(const rawMessage& request);
  std::error_code ServeDeviceInfo(const rawMessage& request);
  Expected<Result> Finish(const rawMessage& notification);
  void readWebsocketClose();

  websocket::Connection& ws_;
  std::unique_ptr<cardconn::Conn> card_;
  deviceInfoResponse info_;
};

Expected<Result> Session::Serve() {
  for (;;) {
    auto message = readRawMessage(ws_);
    if (!message) {
      if (message.error() == ErrDisconnected) return Fail(ErrDisconnected);
      if (message.error() == ErrInvalidMessage) {
        (void)writeError(ws_, std::nullopt, errorCodeInvalidMessage, ErrInvalidMessage.message());
      } else {
        (void)writeError(ws_, std::nullopt, errorCodeUnknown, "Unknown error");
      }
      continue;
    }
    const MessageKind kind = KindOf(*message);
    if (kind == MessageKind::Notification &&
        (*message->Action == actionCloseSuccess || *message->Action == actionCloseFailure)) {
      return Finish(*message);
    }
    if (std::error_code ec = Dispatch(*message)) return Fail(ec);
  }
}

std::error_code Session::Dispatch(const rawMessage& message) {
  switch (KindOf(message)) {
    case MessageKind::Request:
      if (*message.Action == actionApdu) return ServeApduBatch(message);
      if (*message.Action == actionDeviceInfo) return ServeDeviceInfo(message);
      Log("sdk: unknown request action ", *message.Action);
      (void)writeError(ws_, std::nullopt, errorCodeUnexpectedMessage,
                       "Unknown request action " + std::to_string(*message.Action));
      return {};
    case MessageKind::Notification:
      Log("sdk: unknown notification action ", *message.Action);
      (void)writeError(ws_, std::nullopt, errorCodeUnexpectedMessage,
                       "Unknown notification action " + std::to_string(*message.Action));
      return {};
    case MessageKind::Response:
      Log("sdk: unexpected response message");
      Log("sdk: response message: ", loggableServerText(Describe(message)));
      (void)writeError(ws_, std::nullopt, errorCodeUnexpectedMessage, "Unexpected response message");
      return {};
    case MessageKind::ErrorReport:
      Log("sdk: got an error from the server; ignoring");
      Log("sdk: error message: ", loggableServerText(Describe(message)));
      return {};
    case MessageKind::Unrecognised:
      (void)writeError(ws_, std::nullopt, errorCodeInvalidMessage, "Unrecognized message format");
      return {};
  }
  return {};
}

std::error_code Session::ServeApduBatch(const rawMessage& request) {
  if (!card_) {
    (void)writeError(ws_, request.ID, errorCodeNoCard, "Cannot connect to card");
    return {};
  }
  auto batch = decodeApduRequest(request.Arguments);
  if (!batch) return ErrInvalidMessage;
  apduResponse responses;
  responses.rapdus.reserve(batch->apdus.size());
  for (const Bytes& command : batch->apdus) {
    auto response = card_->TransmitApdu(command);
    if (!response) {
      Log("sdk: failed to transmit apdu: ", response.error());
      Log("sdk: tried to transmit: ", loggableApdu(command));
      (void)writeError(ws_, request.ID, errorCodeTransmitFailed, response.error().message());
      return {};
    }
    responses.rapdus.push_back(std::move(*response));
  }
  rawMessage answer;
  answer.ID = request.ID;
  answer.Arguments = encodeApduResponse(responses);
  return writeRawMessage(ws_, answer);
}

std::error_code Session::ServeDeviceInfo(const rawMessage& request) {
  rawMessage answer;
  answer.ID = request.ID;
  answer.Arguments = encodeDeviceInfo(info_);
  return writeRawMessage(ws_, answer);
}

Expected<Result> Session::Finish(const rawMessage& notification) {
  if (!notification.Cause || !notification.CauseArgs || !notification.RetryEnabled) {
    Log("sdk: close message missing required arguments");
    return Fail(ErrInvalidMessage);
  }
  Result result;
  result.Success = *notification.Action == actionCloseSuccess;
  result.Cause = *notification.Cause;
  result.CauseArgs = *notification.CauseArgs;
  result.RetryEnabled = *notification.RetryEnabled;
  result.Result = notification.Result;
  readWebsocketClose();
  return result;
}

void Session::readWebsocketClose() {
  auto message = ws_.Read(kCloseWait);
  if (message) {
    Log("sdk: expected websocket close, got: ",
        loggableServerMessageHex(message->data, message->type == websocket::MessageType::Binary));
    return;
  }
  const websocket::Failure& failure = message.error();
  // 1006 means the connection ended without any close frame: that is a read failure.
  if (failure.code == websocket::Error::Closed && failure.close_status != 1006) {
    if (failure.close_status != 1000) {
      Log("sdk: unexpected websocket close code ", failure.close_status, ": ", loggableServerText(failure.close_reason));
    }
    return;
  }
  Log("sdk: error reading websocket close: ", loggableServerText(failure.text));
}

std::error_code ConnectError(const websocket::Failure& failure) {
  bool tls = failure.code == websocket::Error::Tls || failure.code == websocket::Error::Certificate;
  return tls ? ErrSSLProblem : ErrCouldNotConnect;
}

}  // namespace

Expected<std::unique_ptr<Client>> Client::NewClient(std::string version, std::string uniqueID,
                                                    pcsc::Api& api, Options options) {
  auto ctx = pcsc::Context::Establish(api);
  if (!ctx) return Fail(ctx.error());
  return std::unique_ptr<Client>(
      new Client(std::move(*ctx), std::move(version), std::move(uniqueID), std::move(options)));
}

Client::~Client() { Destroy(); }

void Client::Destroy() {
  if (!ctx_.valid()) return;
  if (std::error_code ec = ctx_.Cancel()) Log("sdk: failed to cancel context: ", ec, "; ignoring");
  if (std::error_code ec = ctx_.Release()) Log("sdk: failed to release context: ", ec, "; ignoring");
}

Expected<Result> Client::DoSession(const std::string& readerName, const std::string& endpoint) {
  // One thread reads, transmits and writes in turn: the session's own thread can run the
  // network operations, with no hand-over to another thread and back on every message.
  websocket::Connection ws(websocket::Threading::CallerThread);
  websocket::Options options;
  options.subprotocols = {std::string(kSubprotocol)};
  options.environment = options_.environment;
  options.limits = options_.limits;
  if (auto failure = ws.Open(endpoint, options)) {
    Log("sdk: could not connect to endpoint ", endpoint, ": ", loggableServerText(failure->text));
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
    Log("sdk: unsupported subprotocol: ", loggableServerText(selected));
    return Fail(ErrUnsupportedProtocolVersion);
  }
  std::unique_ptr<cardconn::Conn> card;
  if (auto conn = cardconn::Conn::New(ctx_, readerName)) {
    card = std::move(*conn);
  } else {
    Log("sdk: could not connect to card reader ", readerName, ": ", conn.error());
  }
  Session session(ws, std::move(card), MakeDeviceInfo(version_, readerName, uniqueID_));
  return session.Serve();
}

}  // namespace kartozweb::sdk
