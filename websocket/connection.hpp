// A WebSocket client connection (ws or wss, directly or through a proxy) with a blocking
// API for the caller's threads. Both of the program's WebSocket users share it: the page
// channel client and the SAM session driver.
//
//   websocket::Connection conn;
//   websocket::Options options;
//   options.subprotocols = {"kartoz1.1"};
//   if (auto failure = conn.Open("wss://relay.example/ch/1", options)) {
//     log(failure->text);                       // failure->code: ConnectFailed, Tls, Certificate
//   }
//   conn.SetReadLimit(15360);
//   auto message = conn.Read(std::chrono::seconds(10));
//   if (!message && message.error().code == websocket::Error::Closed) ...
//   message.error().close_status conn.WriteText("{...}\n");
//
// Opening: TLS 1.2 or newer at OpenSSL's security level 2 (see tls_floor.hpp) with the
// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), SNI and a check of
// the certificate against the URL's host; the proxy that the environment names (see
// proxy_env.hpp); the standard opening handshake with the offered subprotocols, no Origin
// header, no compression offer, no cookies and the HTTP layer's default User-Agent. The
// whole opening has one time limit (limits.hpp); CloseNetwork aborts it sooner. The
// subprotocol the server selected is not checked here: see Subprotocol().
//
// While a Read waits, the connection answers a ping with a pong, a close frame with a
// close frame carrying the same status, a message over the read limit with a close frame
// 1009 and a breach of the framing rules with 1002. Once a close frame is received or
// ours is written, the TCP connection is closed within the close limit, whether or not the
// peer completes the closing handshake. Every read failure leaves the connection
// unusable: later reads give the same failure again, writes give Error::Unwritable. A
// write that outlasts the write limit fails and closes the connection.
//
// Threads: where the network operations run is chosen when the connection is made.
//   - Threading::OwnThread (the default): on a thread of the connection's own, joined by
//     the destructor; no caller ever blocks it, and readers and writers may be different
//     threads. Open: once, from one thread. Read: from one thread at a time (the reader).
//     WriteText: from any thread; whole messages are written one at a time. Close: once,
//     from any thread, also while a Read waits: that Read then ends with the peer's
//     answering close frame (Closed), or as the close limit ends the connection.
//   - Threading::CallerThread: on the thread that calls Open, Read or WriteText, for the
//     span of that call; nothing runs between calls (a ping is answered by the next Read).
//     Open, Read, WriteText and Close are called from one thread at a time, never
//     concurrently. Open runs in an event loop on that thread; once open, reads and writes
//     are blocking system calls on it, one per read or write when the peer keeps up, as in
//     the plainest blocking client. A blocked call wakes at least every eighth of the
//     shortest limit that applies (at most every 250 ms) to check its deadline, so each
//     limit above holds to within an eighth of itself; CloseNetwork wakes it at once.
//     It saves the hand-over to another thread and back on every call, and the event
//     loop's wait and timers around every read and write. (In both modes Open's name
//     lookup runs on a thread of its own while it lasts, so that the opening limit and
//     CloseNetwork can cut it short; that thread ends with the lookup.)
//   In the event loop (OwnThread, and the opening in either mode), the deadlines of all
//   operations share one timer that is re-armed about once per limit, not per message.
// In both modes:
//   - CloseNetwork, WriteBlocked, SetReadLimit, Subprotocol: from any thread, any time
//     (Subprotocol after Open returned).
//   - The destructor: when no other call on the object is in progress. To stop a call in
//     progress on another thread, call CloseNetwork first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "websocket/errors.hpp"
#include "websocket/failure.hpp"
#include "websocket/http_probe.hpp"
#include "websocket/limits.hpp"
#include "websocket/open_steps.hpp"
#include "websocket/proxy_env.hpp"

namespace kartozweb::websocket {

struct Options {
  // Offered in the opening handshake, in this order; none when empty.
  std::vector<std::string> subprotocols;
  // Where proxy variables are looked up; the process environment when empty.
  Environment environment;
  Limits limits{};
  // Told of each step of the opening as it ends; none when empty.
  OpenObserver observe_opening{};
};

enum class Threading { OwnThread, CallerThread };

enum class MessageType { Text = 1, Binary = 2 };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;  // the whole message, as received
};

class Connection {
 public:
  explicit Connection(Threading threading = Threading::OwnThread);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection to a ws or wss URL; nothing on success. Failure codes:
  // Certificate ("x509: ..."), Tls ("tls: ...", a TLS handshake that outlasted the opening
  // limit included) or ConnectFailed (everything else, a TLS alert from the server, an
  // aborted opening and any other step that outlasted the opening limit included). When
  // the server answered the opening handshake with anything but an upgrade, the failure
  // carries its HTTP status (http_status), for callers that tell the refusals apart.
  std::optional<Failure> Open(std::string_view url, const Options& options = {});

  // Goes as far as Open does (proxy, TLS, the same limits, the observer told of each step)
  // but, in place of the opening handshake, asks for the URL's target with a plain GET
  // without Upgrade and gives the server's answer; the connection is closed then and
  // cannot be used. Instead of Open, never after it; failures as Open's.
  Expected<HttpAnswer, Failure> Probe(std::string_view url, const Options& options = {});

  // The subprotocol the server selected; empty when it selected none.
  std::string Subprotocol() const;

  // Largest payload of one incoming message, in bytes, applied from the next Read on.
  // Until set, the WebSocket layer's default (16 MiB).
  void SetReadLimit(std::size_t bytes);

  // Waits for one whole data message; the deadline, if given, runs only during this call.
  // Failure codes: Closed (with close_status and close_reason), Timeout, MessageTooBig,
  // Aborted (CloseNetwork), Failed.
  Expected<Message, Failure> Read(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Read without waiting, with Threading::OwnThread: returns at once, and `done` gets what
  // Read would have returned, on the connection's thread. `done` must not block (the
  // connection's I/O waits while it runs); it may start the next read. As with Read, one
  // read at a time. With Threading::CallerThread, `done` is told Failed at once.
  void ReadThen(std::optional<std::chrono::nanoseconds> timeout,
                std::function<void(Expected<Message, Failure>)> done);

  // Writes one whole text message within the write limit. Unwritable when nothing could be
  // started (see WriteBlocked); Failed when the write itself failed or outlasted the limit
  // (the connection is closed then).
  std::optional<Failure> WriteText(std::string_view text);

  // Why a write would be refused now (not open, closed by either side, an earlier write
  // failed), or nothing while writes are possible. Lets a writer tell "could not begin"
  // apart from "failed while writing".
  std::optional<Failure> WriteBlocked() const;

  // Ends an open connection with the closing handshake: writes a close frame with
  // `status` and waits for the peer's close frame, at most for the close limit, then
  // closes the TCP connection. Writes are refused from the call on. Nothing when the peer
  // answered with its close frame. Failed when the frame could not be written, the peer
  // ended the connection without answering or the close limit ran out; and at once, with
  // nothing sent and the connection untouched, for a status no close frame may carry
  // (below 1000, 1004-1006, 1015-2999, above 4999). Unwritable when the connection was
  // not open (never opened, closed by either side, an earlier write failed).
  std::optional<Failure> Close(std::uint16_t status = 1000);

  // Closes the TCP connection at once, without a close frame. A pending Open or Read
  // returns at once with a failure. Idempotent. With Threading::CallerThread and no call
  // in progress, every call from then on fails at once, and the TCP connection is closed
  // by the destructor.
  void CloseNetwork();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kartozweb::websocket
