// One end of a channel as the channel sees it: a WebSocket session that queues what it is
// given and writes one message at a time. The channel and its peers live on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kartozweb::relay {

namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kBinary = 1003;
inline constexpr std::uint16_t kTooBig = 1009;
inline constexpr std::uint16_t kTryAgainLater = 1013;
inline constexpr std::uint16_t kHelperNotStarted = 4001;  // also to a helper whose page never came
inline constexpr std::uint16_t kHelperGone = 4002;
inline constexpr std::uint16_t kEndpointNotAllowed = 4003;
inline constexpr std::uint16_t kMessageNotAllowed = 4004;
// Page refusals told after the upgrade (a refused upgrade reaches a page only as 1006);
// only to a page that showed a genuine token.
inline constexpr std::uint16_t kTokenExpired = 4401;
inline constexpr std::uint16_t kOriginNotAllowed = 4403;
inline constexpr std::uint16_t kChannelUsed = 4409;
}  // namespace close_code

class Peer {
 public:
  virtual ~Peer() = default;

  // Queued behind what is already queued; written once the socket is open.
  virtual void Send(std::string message) = 0;
  // Messages queued and not yet written completely.
  virtual std::size_t Queued() const = 0;
  // Closes with `code` once the queue is written; nothing is read any more. Only the first
  // call counts; a socket already gone ignores it.
  virtual void Close(std::uint16_t code) = 0;
  // Reading was paused because the other end's queue was full; the channel says when to
  // try again (the peer asks Channel::MayRead).
  virtual void ResumeReading() = 0;
};

}  // namespace kartozweb::relay
