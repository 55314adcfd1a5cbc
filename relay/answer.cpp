/*
 * Turns the page's admission and the channel's join status into one answer, without touching a
 * socket. AnswerEnd serves requests not yet upgraded, and a refused page is answered before the
 * channel's status is looked at. AnswerLateJoin serves a join that fails after the upgrade, when
 * no HTTP status can be sent any more and only a close frame can carry the refusal.
 */
#include "relay/answer.hpp"

#include "relay/peer.hpp"

namespace kartozweb::relay {
namespace {

// An empty `why` falls back to `text`, so a caller passes it only when the log should say more
// than the client is told.
EndAnswer Http(int status, std::string_view text, std::string_view why = {}) {
  return {AnswerKind::Http, status, text, why.empty() ? text : why};
}

// The HTTP status a refused page would get without the upgrade: what the close code says.
EndAnswer PageRefusal(const Admission& page, bool upgrade) {
  if (page.status == close_code::kOriginNotAllowed) {
    return upgrade ? EndAnswer{AnswerKind::CloseAfterUpgrade, page.status, "origin not allowed",
                               page.why}
                   : Http(403, "origin not allowed", page.why);
  }
  if (page.status == close_code::kTokenExpired) {
    return upgrade
               ? EndAnswer{AnswerKind::CloseAfterUpgrade, page.status, "token expired", page.why}
               : Http(401, "token expired", page.why);
  }
  // Any other refusal, such as 401, is answered over HTTP even when an upgrade was asked for, so
  // the socket never opens.
  return Http(401, page.why);
}

}  // namespace

EndAnswer AnswerEnd(const EndRequest& request) {
  if (request.side == Side::Page && request.page.status != 0)
    return PageRefusal(request.page, request.upgrade);
  switch (request.status) {
    case JoinStatus::Joined:
      return request.upgrade ? EndAnswer{AnswerKind::Upgrade, 101, {}, {}}
                             : Http(426, "upgrade required");
    case JoinStatus::Taken:
    case JoinStatus::Finished:
    case JoinStatus::Expired: {
      std::string_view why =
          request.status == JoinStatus::Taken ? "already connected" : "channel finished";
      // An upgrading page gets the same close code and text for all three statuses; only `why`
      // tells them apart, "already connected" for Taken and "channel finished" for the other two.
      if (request.side == Side::Page) {
        return request.upgrade ? EndAnswer{AnswerKind::CloseAfterUpgrade, close_code::kChannelUsed,
                                           "channel already used", why}
                               : Http(409, why);
      }
      // A helper launched after its page gave up: the page must be reloaded, the relay is fine.
      if (request.status == JoinStatus::Expired) return Http(410, "page request expired");
      return Http(409, why);
    }
    case JoinStatus::Full: return Http(503, "relay full");
    case JoinStatus::SourceBusy: return Http(429, "too many waiting channels from this address");
    case JoinStatus::ShuttingDown: return Http(503, "relay shutting down");
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return Http(503, "relay unavailable");
}

EndAnswer AnswerLateJoin(JoinStatus status) {
  switch (status) {
    case JoinStatus::Joined: return {AnswerKind::Upgrade, 101, {}, {}};
    case JoinStatus::Taken:
    case JoinStatus::Finished:
    case JoinStatus::Expired:
      return {AnswerKind::CloseAfterUpgrade, close_code::kChannelUsed, "channel already used",
              "taken during the upgrade"};
    case JoinStatus::Full:
      return {AnswerKind::CloseAfterUpgrade, close_code::kTryAgainLater, "relay full",
              "relay full"};
    case JoinStatus::SourceBusy:
      return {AnswerKind::CloseAfterUpgrade, close_code::kTryAgainLater,
              "too many waiting channels", "too many waiting channels from this address"};
    // Leaves the switch for the answer below, which a value outside the enum would get too.
    case JoinStatus::ShuttingDown: break;
  }
  return {AnswerKind::CloseAfterUpgrade, close_code::kGoingAway, "relay shutting down",
          "relay shutting down"};
}

}  // namespace kartozweb::relay
