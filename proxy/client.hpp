// The program's end of the page channel. NewClient connects to the relay, announces our
// version once, and starts reading: every incoming message becomes an item on one of five
// hand-over queues; the main thread then writes states and session answers.
//
// Threads:
//   - the connection's own thread: the only one that reads. Each message read is offered
//     on a queue, and the next read starts only once the owner has taken it, so the
//     reading side never runs ahead of the owner; it never waits, so the connection's
//     thread goes on writing what the owner writes meanwhile;
//   - the owner's thread: takes items from the queues, calls NotifyState, NotifyVersion,
//     RespondEndpoint, and finally Destroy (or the destructor).
// Writes of whole messages never overlap: the connection serialises them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/expected.hpp"
#include "handover/queue.hpp"
#include "proxy/protocol.hpp"
#include "websocket/connection.hpp"

namespace kartozweb::proxy {

// No message from the relay for this long ends the channel.
inline constexpr std::chrono::seconds kReadTimeLimit{600};
inline constexpr std::size_t kIncomingMessageLimit = 10240;

class Client {
 public:
  struct Options {
    std::chrono::nanoseconds read_time_limit = kReadTimeLimit;
    websocket::Options connection;
  };

  // Connects to `address` (a ws or wss URL). The failure is the connection layer's own.
  static Expected<std::unique_ptr<Client>, websocket::Failure> NewClient(std::string_view address,
                                                                         std::string version,
                                                                         const Options& options);
  static Expected<std::unique_ptr<Client>, websocket::Failure> NewClient(std::string_view address,
                                                                         std::string version) {
    return NewClient(address, std::move(version), Options{});
  }

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Gives the stop signal, closes the network connection without a close frame and drops
  // an item still on offer. Nothing more reaches the queues afterwards.
  void Destroy();

  // Ends the channel as a normal end the relay passes on: gives the stop signal, writes a
  // close frame with `status` and waits for the relay's, at most for the connection's close
  // limit, then does what Destroy does. Nothing when the relay answered; else why not.
  std::optional<websocket::Failure> Close(std::uint16_t status = 1000);

  std::error_code NotifyState(const StateNotification& params);
  std::error_code NotifyVersion(const VersionNotification& params);
  std::error_code RespondEndpoint(std::uint64_t id, const EndpointResponse& answer);

  // What the reading side hands over, each item taken by the owner before it goes on.
  handover::Queue<std::error_code>& Errors() { return errors_; }
  handover::Queue<handover::Signal>& Closed() { return closed_; }
  handover::Queue<StateNotification>& StateNotifications() { return state_notifications_; }
  handover::Queue<VersionNotification>& VersionNotifications() { return version_notifications_; }
  handover::Queue<EndpointRequest>& EndpointRequests() { return endpoint_requests_; }

 private:
  Client(std::string version, std::chrono::nanoseconds read_time_limit);
  void ReadNext();
  // Offers `item`; once the owner has taken it, runs `then` (on the owner's thread).
  template <class T>
  void Hand(handover::Queue<T>& queue, T item, std::function<void()> then);
  template <class T>
  void HandThenRead(handover::Queue<T>& queue, T item);
  void HandleRead(Expected<websocket::Message, websocket::Failure> message);
  void HandleReadFailure(const websocket::Failure& failure);
  void HandleMessage(const std::string& data);

  handover::Queue<std::error_code> errors_;
  handover::Queue<handover::Signal> closed_;
  handover::Queue<StateNotification> state_notifications_;
  handover::Queue<VersionNotification> version_notifications_;
  handover::Queue<EndpointRequest> endpoint_requests_;
  std::string version_;
  std::chrono::nanoseconds read_time_limit_;
  std::atomic<bool> quit_{false};
  bool destroyed_ = false;  // the owner's thread only
  // Last: its thread, which runs the reading side, ends first.
  websocket::Connection ws_;
};

}  // namespace kartozweb::proxy
