#include "proxy/client.hpp"

#include "logging/logger.hpp"
#include "proxy/write.hpp"

namespace kartozweb::proxy {

using logging::Log;

Client::Client(std::string version, std::chrono::nanoseconds read_time_limit)
    : version_(std::move(version)), read_time_limit_(read_time_limit) {}

Expected<std::unique_ptr<Client>, websocket::Failure> Client::NewClient(std::string_view address,
                                                                        std::string version,
                                                                        const Options& options) {
  std::unique_ptr<Client> client(new Client(std::move(version), options.read_time_limit));
  if (auto failure = client->ws_.Open(address, options.connection))
    return Fail(std::move(*failure));
  client->ws_.SetReadLimit(kIncomingMessageLimit);
  Client* self = client.get();
  // VERSION is the relay's first message from us, written before anything else can be and
  // without waiting for a thread to start. A failure is logged by the write; the channel's
  // end then reaches the owner through the reader, as any other.
  (void)self->NotifyVersion(VersionNotification{self->version_});
  self->ReadNext();
  return client;
}

Client::~Client() { Destroy(); }

void Client::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  quit_ = true;
  ws_.CloseNetwork();
  // An item still on offer is dropped, and nothing is offered from now on.
  errors_.Close();
  closed_.Close();
  state_notifications_.Close();
  version_notifications_.Close();
  endpoint_requests_.Close();
}

std::optional<websocket::Failure> Client::Close(std::uint16_t status) {
  if (destroyed_)
    return websocket::MakeFailure(websocket::Error::Unwritable, "page channel already ended");
  // The read in progress ends with the relay's answer; the reader is not to report it.
  quit_ = true;
  std::optional<websocket::Failure> failure = ws_.Close(status);
  Destroy();
  return failure;
}

std::error_code Client::NotifyState(const StateNotification& params) {
  return writeNotification(ws_, kMethodState, EncodeParams(params));
}

std::error_code Client::NotifyVersion(const VersionNotification& params) {
  return writeNotification(ws_, kMethodVersion, EncodeParams(params));
}

std::error_code Client::RespondEndpoint(std::uint64_t id, const EndpointResponse& answer) {
  return writeResponse(ws_, id, answer);
}

void Client::ReadNext() {
  ws_.ReadThen(read_time_limit_, [this](Expected<websocket::Message, websocket::Failure> message) {
    HandleRead(std::move(message));
  });
}

template <class T>
void Client::Hand(handover::Queue<T>& queue, T item, std::function<void()> then) {
  queue.Offer(std::move(item), [this, then = std::move(then)](bool taken) {
    if (taken && then && !quit_) then();
  });
}

template <class T>
void Client::HandThenRead(handover::Queue<T>& queue, T item) {
  Hand(queue, std::move(item), [this] { ReadNext(); });
}

// On the connection's thread: each message, or the read's failure, becomes one item (two
// for an unclean close), and the next read starts once the owner has taken it.
void Client::HandleRead(Expected<websocket::Message, websocket::Failure> message) {
  if (quit_) return;
  if (!message) return HandleReadFailure(message.error());
  if (message->type != websocket::MessageType::Text) {
    Log("proxy: unexpected websocket message type: ", static_cast<int>(message->type));
    return HandThenRead(errors_, std::error_code(Error::Protocol));
  }
  HandleMessage(message->data);
}

void Client::HandleReadFailure(const websocket::Failure& failure) {
  if (failure.code == websocket::Error::Closed) {
    if (failure.close_status != 1000) {
      Log("proxy: unclean websocket close: ", failure.close_status);
      return Hand(errors_, std::error_code(Error::Websocket),
                  [this] { Hand(closed_, handover::Signal{}, {}); });
    }
    return Hand(closed_, handover::Signal{}, {});
  }
  if (failure.code == websocket::Error::Timeout) {
    Log("proxy: read timeout: ", failure.text);
    return Hand(closed_, handover::Signal{}, {});
  }
  Log("proxy: failed to read message: ", failure.text);
  // The connection stays unusable and the next read fails again at once; the owner ends
  // the channel on the first error, so at most one more failure is logged before Destroy.
  HandThenRead(errors_, std::error_code(Error::Websocket));
}

void Client::HandleMessage(const std::string& data) {
  auto request = decodeRawRequest(data);
  if (!request) return HandThenRead(errors_, request.error());
  const std::string& method = request->method;
  if (method == kMethodSamServerEndpoint) {
    EndpointRequest endpoint;
    auto id = decodeRequest(endpoint, *request);
    if (!id) return HandThenRead(errors_, id.error());
    endpoint.id = *id;
    HandThenRead(endpoint_requests_, std::move(endpoint));
  } else if (method == kMethodState) {
    ReceivedState received;
    if (std::error_code ec = decodeNotification(received, *request))
      return HandThenRead(errors_, ec);
    std::optional<State> state = ParseState(received.text);
    if (!state || !isRemote(*state)) {
      Log("proxy: received unexpected remote state: ", received.text);
      return HandThenRead(errors_, std::error_code(Error::Protocol));
    }
    HandThenRead(state_notifications_, StateNotification{*state});
  } else if (method == kMethodVersion) {
    VersionNotification version;
    if (std::error_code ec = decodeNotification(version, *request))
      return HandThenRead(errors_, ec);
    HandThenRead(version_notifications_, std::move(version));
  } else {
    Log("proxy: unexpected method: ", method);
    HandThenRead(errors_, std::error_code(Error::Protocol));
  }
}

}  // namespace kartozweb::proxy
