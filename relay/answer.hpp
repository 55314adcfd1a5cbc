// How the relay answers a request for one end of a channel: what the checks before the
// upgrade and the channel's state decide, as one pure function. The server carries the
// answer out; it decides nothing of it.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/admission.hpp"
#include "relay/route.hpp"

namespace kartozweb::relay {

// What a join of one end meets now.
enum class JoinStatus {
  Joined,      // free: the end may join (Registry::Join: it has joined)
  Taken,       // that end is connected already
  Finished,    // the channel has finished
  Expired,     // finished without pairing after the page had come: the page's wait is over
  Full,        // max_channels reached
  SourceBusy,  // the client's address holds as many waiting ends as it may
  ShuttingDown,
};

enum class AnswerKind {
  Upgrade,            // become the end's WebSocket and join the channel
  Http,               // an HTTP answer: `code` is the status, `text` the one-line body
  CloseAfterUpgrade,  // complete the upgrade and close at once: `code` and `text` are the
                      // close frame's; nothing joins, nothing is registered
};

struct EndAnswer {
  AnswerKind kind = AnswerKind::Upgrade;
  int code = 0;
  std::string_view text;  // what the client is told
  std::string_view why;   // for the log line: may say more than `text`
};

struct EndRequest {
  Side side = Side::Page;
  bool upgrade = true;  // a WebSocket upgrade; false: a plain request (a probe)
  Admission page;       // the page's checks; admitted for the helper
  JoinStatus status = JoinStatus::Joined;
};

// A probe gets the HTTP status an upgrade would get (426 where it would be accepted), so a
// diagnosis never has to join a channel to learn its state.
EndAnswer AnswerEnd(const EndRequest& request);

// The upgrade is done, but the join found the end taken after all (another client of the
// same end got there while the upgrade was being written), or the relay full or stopping.
EndAnswer AnswerLateJoin(JoinStatus status);

}  // namespace kartozweb::relay
