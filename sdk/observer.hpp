// What a session tells its caller while it runs, beside its outcome: when it has taken the
// card, and each time the card, or the service behind it, failed a request of the server.
// The outcome alone cannot say so: a server that meets a card failure may still end the
// session with a verdict of its own, or go away.
//
// Called on the session's thread, inside DoSession.
#pragma once

namespace kartozweb::sdk {

enum class CardFault {
  CardUnavailable,     // the card or the reader: absent, removed, mute, held, ...
  ServiceUnavailable,  // the smart-card service is not there
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // The session has connected to the card, once the server has answered the opening with
  // our subprotocol; at most once per session, never when the card could not be reached.
  virtual void CardInUse() = 0;
  // A request of the server could not reach the card (answered with code 102 or 103).
  virtual void CardFailed(CardFault fault) = 0;
};

}  // namespace kartozweb::sdk
