// The one decision of how a request for a channel end is answered: upgrade, HTTP refusal,
// or the upgrade completed only to close; and what a probe (no upgrade) is told.
#include <gtest/gtest.h>

#include "relay/answer.hpp"
#include "relay/peer.hpp"

namespace kartozweb::relay {
namespace {

// Admission outranks the channel's state: a forged token gets 401 even where the channel is
// finished. Refused helpers get an HTTP status in every row. A page asking for an upgrade is
// mostly upgraded and then closed, because browser scripts cannot see the status of a failed
// handshake but can read a close code.
TEST(AnswerTest, EachRequestItsAnswer) {
  // A default Admission lets the request through, so the join status decides alone.
  const Admission admitted{};
  const Admission forged{401, "token signature does not match"};
  // Refusals that carry a close code take two forms: the page that upgrades is closed with 4403,
  // while a probe, having no socket to close, gets 403. An expired token pairs 4401 with 401 in
  // the same way. The forged token above carries an HTTP status and is never upgraded.
  const Admission foreign{close_code::kOriginNotAllowed, "origin not allowed"};
  const Admission expired{close_code::kTokenExpired, "token expired"};
  struct Case {
    std::string name;
    // In order: which end asks, whether it wants the upgrade (false is a probe), its admission,
    // and what joining the channel would give.
    EndRequest request;
    AnswerKind kind;
    // Read it together with kind: a close code for CloseAfterUpgrade, an HTTP status for the other
    // two.
    int code;
    std::string text;
  } cases[] = {
      {"helper, free",
       {Side::Helper, true, admitted, JoinStatus::Joined},
       AnswerKind::Upgrade,
       101,
       ""},
      {"helper probe, free",
       {Side::Helper, false, admitted, JoinStatus::Joined},
       AnswerKind::Http,
       426,
       "upgrade required"},
      {"helper, taken",
       {Side::Helper, true, admitted, JoinStatus::Taken},
       AnswerKind::Http,
       409,
       "already connected"},
      {"helper, finished",
       {Side::Helper, true, admitted, JoinStatus::Finished},
       AnswerKind::Http,
       409,
       "channel finished"},
      {"helper, page gave up",
       {Side::Helper, true, admitted, JoinStatus::Expired},
       AnswerKind::Http,
       410,
       "page request expired"},
      {"helper probe, page gave up",
       {Side::Helper, false, admitted, JoinStatus::Expired},
       AnswerKind::Http,
       410,
       "page request expired"},
      {"helper, full",
       {Side::Helper, true, admitted, JoinStatus::Full},
       AnswerKind::Http,
       503,
       "relay full"},
      {"helper, busy address",
       {Side::Helper, true, admitted, JoinStatus::SourceBusy},
       AnswerKind::Http,
       429,
       "too many waiting channels from this address"},
      {"page, free",
       {Side::Page, true, admitted, JoinStatus::Joined},
       AnswerKind::Upgrade,
       101,
       ""},
      {"page, forged, whatever the channel",
       {Side::Page, true, forged, JoinStatus::Finished},
       AnswerKind::Http,
       401,
       "token signature does not match"},
      {"page, foreign origin",
       {Side::Page, true, foreign, JoinStatus::Joined},
       AnswerKind::CloseAfterUpgrade,
       4403,
       "origin not allowed"},
      {"page probe, foreign origin",
       {Side::Page, false, foreign, JoinStatus::Joined},
       AnswerKind::Http,
       403,
       "origin not allowed"},
      {"page, expired",
       {Side::Page, true, expired, JoinStatus::Joined},
       AnswerKind::CloseAfterUpgrade,
       4401,
       "token expired"},
      {"page probe, expired",
       {Side::Page, false, expired, JoinStatus::Joined},
       AnswerKind::Http,
       401,
       "token expired"},
      {"page, taken",
       {Side::Page, true, admitted, JoinStatus::Taken},
       AnswerKind::CloseAfterUpgrade,
       4409,
       "channel already used"},
      {"page, page gave up",
       {Side::Page, true, admitted, JoinStatus::Expired},
       AnswerKind::CloseAfterUpgrade,
       4409,
       "channel already used"},
      {"page probe, finished",
       {Side::Page, false, admitted, JoinStatus::Finished},
       AnswerKind::Http,
       409,
       "channel finished"},
      {"page, full stays HTTP for the balancer",
       {Side::Page, true, admitted, JoinStatus::Full},
       AnswerKind::Http,
       503,
       "relay full"},
      {"page, shutting down",
       {Side::Page, true, admitted, JoinStatus::ShuttingDown},
       AnswerKind::Http,
       503,
       "relay shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndAnswer answer = AnswerEnd(c.request);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.text, c.text);
  }
  // No request is passed here, so the status alone picks the close code. Full and ShuttingDown,
  // answered with HTTP 503 in the table, have close codes of their own in this case.
  EXPECT_EQ(AnswerLateJoin(JoinStatus::Taken).code, close_code::kChannelUsed);
  EXPECT_EQ(AnswerLateJoin(JoinStatus::Full).code, close_code::kTryAgainLater);
  EXPECT_EQ(AnswerLateJoin(JoinStatus::ShuttingDown).code, close_code::kGoingAway);
}

}  // namespace
}  // namespace kartozweb::relay
