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
  self->reader_thread_ = std::thread([self] { self->reader(); });
  return client;
}

Client::~Client() { Destroy(); }

void Client::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  quit_ = true;
  ws_.CloseNetwork();
  // A reader waiting at a hand-over would otherwise wait for a consumer that is gone.
  errors_.Close();
  closed_.Close();
  state_notifications_.Close();
  version_notifications_.Close();
  endpoint_requests_.Close();
  if (reader_thread_.joinable()) reader_thread_.join();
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

void Client::reader() {
  for (;;) {
    auto message = ws_.Read(read_time_limit_);
    if (quit_) return;
    if (!message) {
      if (!HandleReadFailure(message.error())) return;
      continue;
    }
    if (message->type != websocket::MessageType::Text) {
      Log("proxy: unexpected websocket message type: ", static_cast<int>(message->type));
      errors_.Send(Error::Protocol);
      continue;
    }
    HandleMessage(message->data);
  }
}

bool Client::HandleReadFailure(const websocket::Failure& failure) {
  if (failure.code == websocket::Error::Closed) {
    if (failure.close_status != 1000) {
      Log("proxy: unclean websocket close: ", failure.close_status);
      errors_.Send(Error::Websocket);
    }
    closed_.Send({});
    return false;
  }
  if (failure.code == websocket::Error::Timeout) {
    Log("proxy: read timeout: ", failure.text);
    closed_.Send({});
    return false;
  }
  Log("proxy: failed to read message: ", failure.text);
  // The connection stays unusable and the next read fails again at once; the owner ends
  // the channel on the first error, so at most one more failure is logged before Destroy.
  return errors_.Send(Error::Websocket);
}

void Client::HandleMessage(const std::string& data) {
  auto request = decodeRawRequest(data);
  if (!request) {
    errors_.Send(request.error());
    return;
  }
  const std::string& method = request->method;
  if (method == kMethodSamServerEndpoint) {
    EndpointRequest endpoint;
    auto id = decodeRequest(endpoint, *request);
    if (!id) {
      errors_.Send(id.error());
      return;
    }
    endpoint.id = *id;
    endpoint_requests_.Send(std::move(endpoint));
  } else if (method == kMethodState) {
    ReceivedState received;
    if (std::error_code ec = decodeNotification(received, *request)) {
      errors_.Send(ec);
      return;
    }
    std::optional<State> state = ParseState(received.text);
    if (!state || !isRemote(*state)) {
      Log("proxy: received unexpected remote state: ", received.text);
      errors_.Send(Error::Protocol);
    } else {
      state_notifications_.Send(StateNotification{*state});
    }
  } else if (method == kMethodVersion) {
    VersionNotification version;
    if (std::error_code ec = decodeNotification(version, *request)) {
      errors_.Send(ec);
    } else {
      version_notifications_.Send(std::move(version));
    }
  } else {
    Log("proxy: unexpected method: ", method);
    errors_.Send(Error::Protocol);
  }
}

}  // namespace kartozweb::proxy
