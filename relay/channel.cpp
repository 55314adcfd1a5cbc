/*
 * Carries text messages between a page and a helper, and closes both ends when either one goes.
 * Messages that arrive before the two are paired are held per end and flushed by Pair; later ones
 * go straight through Forward. MayRead says when an end must stop reading, and Pair and Drained
 * call ResumeReading once that may have changed. Each ending runs through Finish, which settles
 * the gauges and tells the owner, and the state checks at the entry points ignore events that come
 * after it.
 */
#include "relay/channel.hpp"

#include "logging/logger.hpp"
#include "proxy/protocol.hpp"
#include "relay/page_message.hpp"
#include "textform/forms.hpp"

namespace kartozweb::relay {
namespace {

std::string StateMessage(proxy::State state) {
  return proxy::EncodeNotification(proxy::kMethodState,
                                   proxy::EncodeParams(proxy::StateNotification{state}));
}

std::uint16_t CodeFor(CloseReason reason) {
  switch (reason) {
    case CloseReason::BinaryMessage: return close_code::kBinary;
    case CloseReason::MessageTooBig: return close_code::kTooBig;
    case CloseReason::EndpointNotAllowed: return close_code::kEndpointNotAllowed;
    case CloseReason::MessageNotAllowed: return close_code::kMessageNotAllowed;
    default: return close_code::kNormal;
  }
}

}  // namespace

Channel::Channel(std::string id, const EndpointPolicy* policy, Metrics* metrics,
                 FinishedFn on_finished)
    : id_(std::move(id)),
      policy_(policy),
      metrics_(metrics),
      on_finished_(std::move(on_finished)) {}

void Channel::Join(Side side, Peer* peer) {
  // `joined_` stays set when Detach clears the pointer, so an end that came and went still counts
  // as used, while `peers_` holds only ends that can be sent to now.
  joined_[Index(side)] = true;
  peers_[Index(side)] = peer;
  if (!Has(Other(side))) {
    ++metrics_->channels_waiting;
    logging::Log("relay: channel ", ShortId(id_), ": ", SideName(side), " waiting");
    return;
  }
  logging::Log("relay: channel ", ShortId(id_), ": ", SideName(side), " joined, paired");
  Pair();
}

void Channel::Detach(Side side) { peers_[Index(side)] = nullptr; }

void Channel::Pair() {
  state_ = State::Paired;
  was_paired_ = true;
  --metrics_->channels_waiting;
  ++metrics_->channels_paired;
  if (Peer* helper = peer(Side::Helper)) helper->Send(StateMessage(proxy::State::Connected));
  for (Side from : {Side::Page, Side::Helper}) {
    std::deque<std::string> held = std::move(held_[Index(from)]);
    held_bytes_[Index(from)] = 0;
    for (std::string& message : held) Forward(from, std::move(message));
  }
  // Reading resumes only after the held messages are sent: the state is already Paired, so a
  // message received earlier would be forwarded ahead of older ones.
  for (Side side : {Side::Page, Side::Helper}) {
    if (Peer* p = peer(side)) p->ResumeReading();
  }
}

void Channel::Forward(Side from, std::string message) {
  metrics_->Forwarded(from, message.size());
  ++forwarded_;
  if (Peer* to = peer(Other(from))) to->Send(std::move(message));
}

void Channel::Received(Side from, std::string message) {
  if (finished()) return;
  // Only the page's messages are checked. The check comes before holding, so Pair can flush the
  // queue without checking again.
  if (from == Side::Page) {
    PageCheck check = CheckPageMessage(message, *policy_);
    if (check.verdict != PageVerdict::Forward) {
      CloseReason reason = check.verdict == PageVerdict::TooBig ? CloseReason::MessageTooBig
                           : check.verdict == PageVerdict::EndpointNotAllowed
                               ? CloseReason::EndpointNotAllowed
                               : CloseReason::MessageNotAllowed;
      logging::Log("relay: channel ", ShortId(id_), ": page message refused: ", check.why);
      EndByPage(reason, CodeFor(reason));
      return;
    }
  }
  if (paired()) {
    Forward(from, std::move(message));
    return;
  }
  held_bytes_[Index(from)] += message.size();
  held_[Index(from)].push_back(std::move(message));
}

bool Channel::MayRead(Side side) const {
  switch (state_) {
    case State::Finished: return false;
    case State::Waiting:
      // The bounds are tested before a read, not on arrival, so the last message may pass them:
      // with 65,000 bytes held, below the limit of 65,536, one more is still read whatever its
      // size.
      return held_[Index(side)].size() < kMaxHeldMessages &&
             held_bytes_[Index(side)] < kMaxHeldBytes;
    case State::Paired: {
      const Peer* to = peer(Other(side));
      // The receiver's queue holds back the sender: at 15 queued messages `side` may read another,
      // at 16 it may not.
      return to != nullptr && to->Queued() < kMaxQueuedMessages;
    }
  }
  return false;
}

void Channel::Drained(Side side) {
  if (!paired()) return;
  // The queue that shrank is the one `side` is sent from, so it is the other end whose reading it
  // was holding back.
  if (Peer* other = peer(Other(side))) other->ResumeReading();
}

void Channel::Left(Side side) {
  if (finished()) return;
  Detach(side);  // its connection has ended: nothing more goes to it
  if (side == Side::Page) {
    EndByPage(CloseReason::PageLeft, close_code::kNormal);
  } else {
    EndByHelper(CloseReason::HelperLeft, close_code::kNormal);
  }
}

void Channel::Violation(Side side, CloseReason reason) {
  if (finished()) return;
  logging::Log("relay: channel ", ShortId(id_), ": ", SideName(side),
               " refused: ", ReasonName(reason));
  if (side == Side::Page) {
    EndByPage(reason, CodeFor(reason));
  } else {
    EndByHelper(reason, CodeFor(reason));
  }
}

void Channel::PairTimeout() {
  if (state_ != State::Waiting) return;
  // At most one end has joined while the channel waits, because a second would have paired it.
  // That end is closed, and the reason names the one that did not come.
  bool page_waited = Has(Side::Page);
  CloseSide(page_waited ? Side::Page : Side::Helper, close_code::kHelperNotStarted);
  Finish(page_waited ? CloseReason::HelperNotStarted : CloseReason::PageNotStarted);
}

void Channel::Shutdown() {
  if (finished()) return;
  CloseSide(Side::Page, close_code::kGoingAway);
  CloseSide(Side::Helper, close_code::kGoingAway);
  Finish(CloseReason::Shutdown);
}

void Channel::EndByPage(CloseReason reason, std::uint16_t page_code) {
  CloseSide(Side::Page, page_code);
  if (paired()) {
    // DISCONNECTED must be sent before the helper's close below. paired() still holds here because
    // Finish, which changes the state, runs last.
    if (Peer* helper = peer(Side::Helper)) helper->Send(StateMessage(proxy::State::Disconnected));
  }
  CloseSide(Side::Helper, close_code::kNormal);
  Finish(reason);
}

void Channel::EndByHelper(CloseReason reason, std::uint16_t helper_code) {
  CloseSide(Side::Helper, helper_code);
  CloseSide(Side::Page, close_code::kHelperGone);
  Finish(reason);
}

void Channel::CloseSide(Side side, std::uint16_t code) {
  // An end that never joined, or that Left has detached, has no peer and is skipped, so callers
  // can close both ends without asking which are there.
  if (Peer* p = peer(side)) p->Close(code);
}

void Channel::Finish(CloseReason reason) {
  auto keep = shared_from_this();  // the registry lets go of us below
  // The gauge is chosen from the old state, so this must come before `state_` changes. Pair
  // already moved a paired channel out of channels_waiting, so only channels_paired drops for it.
  if (state_ == State::Paired) {
    --metrics_->channels_paired;
  } else {
    --metrics_->channels_waiting;
  }
  state_ = State::Finished;
  held_ = {};
  metrics_->Closed(reason);
  auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  logging::Log("relay: channel ", ShortId(id_), ": closed (", ReasonName(reason), ") after ",
               textform::Duration(lived), ", ", forwarded_, " messages");
  // Called last, so the owner sees finished() true and the metrics settled.
  if (on_finished_) on_finished_(*this);
}

}  // namespace kartozweb::relay
