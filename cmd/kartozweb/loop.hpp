// The coordinator: the one consumer of the card monitor's and the page channel's queues.
// It forwards reader and card changes to the page, starts the monitor when the page's
// remote party connects, runs SAM sessions on request, and returns when the program is to
// end. Everything here runs on the main thread; a session blocks the loop while it lasts,
// and the producers wait at their hand-overs meanwhile.
//
// The components are template parameters so that tests can drive the loop with fakes; the
// program instantiates it with cardmonitor::Monitor, proxy::Client and sdk::Client. Both
// producers offer their queues through accessors (Events(), Errors(), Closed(), …).
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cardmonitor/errors.hpp"
#include "cardmonitor/state.hpp"
#include "cmd/kartozweb/address_check.hpp"
#include "cmd/kartozweb/config.hpp"
#include "handover/select.hpp"
#include "logging/logger.hpp"
#include "proxy/protocol.hpp"
#include "sdk/errors.hpp"
#include "sdk/observer.hpp"
#include "sdk/result.hpp"
#include "textform/concat.hpp"
#include "textform/forms.hpp"

namespace kartozweb::app {

// A card monitor state as the page knows it; Initial, which the monitor never reports,
// has no page state.
inline std::optional<proxy::State> monitorStateToProxyState(cardmonitor::State state) {
  switch (state) {
    case cardmonitor::State::Initial: return std::nullopt;
    case cardmonitor::State::ReaderDisconnected: return proxy::State::ReaderDisconnected;
    case cardmonitor::State::NoCard: return proxy::State::NoCard;
    case cardmonitor::State::Ready: return proxy::State::Ready;
  }
  return std::nullopt;  // not a State: the switch names every one
}

// A state's wire text for the log lines; empty before the first state is known.
inline std::string_view StateText(const std::optional<proxy::State>& state) {
  return state ? proxy::WireText(*state) : std::string_view();
}

// Called when a SAM session has taken the card, with the reader and the endpoint: the user
// learns that the card is being used. A session whose server cannot be reached, or whose
// endpoint is refused, never calls it.
using CardInUseHook =
    std::function<void(const std::string& reader_name, const std::string& endpoint)>;

// The cause code the page receives for a session that ended in an error.
inline std::int64_t CauseForSessionError(const std::error_code& error) {
  if (error == sdk::Error::CouldNotConnect) return 1011;
  if (error == sdk::Error::SSLProblem) return 1012;
  if (error == sdk::Error::Disconnected) return 1013;
  if (error == sdk::Error::UnsupportedProtocolVersion) return 1014;
  return 999;
}

// Which part failed a session that ended in an error, beside its cause code; nothing for
// an error that is not one of the session client's.
inline std::optional<proxy::Reason> ReasonForSessionError(const std::error_code& error) {
  if (error == sdk::Error::CouldNotConnect) return proxy::Reason::SamUnreachable;
  if (error == sdk::Error::SSLProblem) return proxy::Reason::SamTls;
  if (error == sdk::Error::Disconnected) return proxy::Reason::SamGone;
  if (error == sdk::Error::UnsupportedProtocolVersion) return proxy::Reason::SamSubprotocol;
  if (error == sdk::Error::InvalidMessage) return proxy::Reason::SamProtocol;
  return std::nullopt;
}

inline proxy::Reason ReasonForCardFault(sdk::CardFault fault) {
  return fault == sdk::CardFault::ServiceUnavailable ? proxy::Reason::ServiceUnavailable
                                                     : proxy::Reason::CardUnavailable;
}

// What the loop hears from one session as it runs: the user is told when the card is taken,
// and the worst card failure is kept for the answer (the service's over the card's: with the
// service gone, no card can work).
class SessionWatch final : public sdk::SessionObserver {
 public:
  SessionWatch(const CardInUseHook& on_card_in_use, const std::string& reader_name,
               const std::string& endpoint)
      : on_card_in_use_(on_card_in_use), reader_name_(reader_name), endpoint_(endpoint) {}

  void CardInUse() override {
    if (on_card_in_use_) on_card_in_use_(reader_name_, endpoint_);
  }
  void CardFailed(sdk::CardFault fault) override {
    if (card_fault_ != proxy::Reason::ServiceUnavailable) card_fault_ = ReasonForCardFault(fault);
  }
  const std::optional<proxy::Reason>& card_fault() const { return card_fault_; }

 private:
  const CardInUseHook& on_card_in_use_;
  const std::string& reader_name_;
  const std::string& endpoint_;
  std::optional<proxy::Reason> card_fault_;
};

// The page's answer for a session that ended in `error`. A card failure met before it is
// named rather than what the server did next: it is what the user can do something about.
inline proxy::EndpointResponse FailedSessionResponse(
    const std::error_code& error, const std::optional<proxy::Reason>& card_fault) {
  proxy::EndpointResponse response;
  response.finish_status = proxy::kFinishFailure;
  response.cause = CauseForSessionError(error);
  response.reason = card_fault ? card_fault : ReasonForSessionError(error);
  return response;
}

// The line for an endpoint the page may not use: the endpoint and the rule it failed, in
// the words of the launch lines.
inline std::string EndpointRefusalLine(const std::string& endpoint, const AddressRefusal& refusal) {
  switch (refusal.rule) {
    case AddressRule::Syntax:
      return textform::Concat("main: failed to parse endpoint: ", endpoint, ": ", refusal.detail);
    case AddressRule::Scheme:
      return textform::Concat("main: endpoint scheme not allowed: ", endpoint, ": ",
                              refusal.detail);
    case AddressRule::Absolute:
      return textform::Concat("main: endpoint is not absolute: ", endpoint);
    case AddressRule::Host: return textform::Concat("main: endpoint host not allowed: ", endpoint);
    case AddressRule::UserInfo:
      return textform::Concat("main: endpoint has user information: ", endpoint);
    case AddressRule::EncodedHost:
      return textform::Concat("main: endpoint host is percent-encoded: ", endpoint);
    case AddressRule::Port:
      return textform::Concat("main: endpoint port not valid: ", endpoint, ": ", refusal.detail);
  }
  logging::Log("unreachable");
  std::abort();
}

template <class Monitor, class PageClient, class SessionClient>
class Loop {
 public:
  // `cfg` holds the allow-lists every endpoint must pass, as the launch address did.
  Loop(Monitor& monitor, PageClient& page, SessionClient& session, const Config& cfg,
       CardInUseHook on_card_in_use = {})
      : monitor_(monitor),
        page_(page),
        session_(session),
        cfg_(cfg),
        on_card_in_use_(std::move(on_card_in_use)) {}

  // Returns when the program is to end: the card monitor's error when that ended it.
  std::error_code Run() {
    bool done = false;
    std::error_code monitor_error;
    handover::Select select;
    select.On(monitor_.Errors(), [&](std::error_code error) {
      logging::Log("main: card monitor error: ", error);
      // The page would otherwise go on showing the last reader state, and a retry would
      // meet a helper that cannot start: it is told why before the channel ends.
      if (error == cardmonitor::Error::ServiceUnavailable) {
        (void)page_.NotifyState(proxy::StateNotification{proxy::State::ReaderDisconnected,
                                                         proxy::Reason::ServiceUnavailable});
      }
      monitor_error = error;
      done = true;
    });
    select.On(monitor_.Events(), [&](const cardmonitor::Event& event) { OnCardEvent(event); });
    select.On(page_.Errors(), [&](std::error_code error) {
      logging::Log("main: proxy error: ", error);
      done = true;
    });
    select.On(page_.Closed(), [&](auto) {
      logging::Log("main: proxy closed");
      done = true;
    });
    select.On(page_.StateNotifications(),
              [&](proxy::StateNotification n) { done = OnRemoteState(n.state); });
    select.On(page_.VersionNotifications(), [&](const proxy::VersionNotification& n) {
      logging::Log("main: remote party version notification: ", n.version);
    });
    select.On(page_.EndpointRequests(),
              [&](proxy::EndpointRequest request) { OnEndpointRequest(request); });
    // Every queue closed means no producer is left: nothing can end the loop any more.
    while (!done && select.ServeOne()) {
    }
    return monitor_error;
  }

 private:
  void OnCardEvent(const cardmonitor::Event& event) {
    std::optional<proxy::State> next = monitorStateToProxyState(event.state);
    if (!next) return;
    logging::Log("main: local state changed: ", StateText(local_state_), " -> ",
                 proxy::WireText(*next));
    (void)page_.NotifyState(proxy::StateNotification{*next});
    local_state_ = next;
    reader_name_ = event.reader_name;
  }

  // Returns whether the loop is to end.
  bool OnRemoteState(proxy::State state) {
    if (state == remote_state_) return false;
    if (state == proxy::State::Connected) {
      logging::Log("main: remote party connected");
      monitor_.Start();
    } else if (state == proxy::State::Disconnected) {
      logging::Log("main: remote party disconnected");
      return true;
    }
    remote_state_ = state;
    return false;
  }

  void OnEndpointRequest(const proxy::EndpointRequest& request) {
    if (remote_state_ != proxy::State::Connected) {
      logging::Log("main: got endpoint request but remote state is ", StateText(remote_state_),
                   "; continuing anyway");
    }
    if (local_state_ != proxy::State::Ready) {
      logging::Log("main: got endpoint request but local state is ", StateText(local_state_),
                   "; continuing anyway");
    }
    // The page names the server, and the card's commands (PINs among them) go wherever it
    // says: only to an address the launch could have used, and never a connection or a
    // card reached for one it could not.
    if (auto refusal = CheckAddress(request.endpoint, cfg_)) {
      logging::Log(EndpointRefusalLine(request.endpoint, *refusal));
      proxy::EndpointResponse response =
          FailedSessionResponse(sdk::Error::CouldNotConnect, std::nullopt);
      response.reason = proxy::Reason::EndpointNotAllowed;
      (void)page_.RespondEndpoint(request.id, response);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    logging::Log("main: starting sdk session; endpoint: ", request.endpoint,
                 " reader: ", reader_name_);
    SessionWatch watch(on_card_in_use_, reader_name_, request.endpoint);
    auto outcome = session_.DoSession(reader_name_, request.endpoint, &watch);
    logging::Log("main: finished sdk session; duration: ",
                 textform::Duration(std::chrono::steady_clock::now() - start));
    proxy::EndpointResponse response;
    if (!outcome) {
      logging::Log("main: session with endpoint ", request.endpoint, " failed: ", outcome.error());
      response = FailedSessionResponse(outcome.error(), watch.card_fault());
    } else {
      const sdk::Result& result = *outcome;
      logging::Log("main: session with endpoint ", request.endpoint, " succeeded: ", result.success,
                   " cause: ", result.cause);
      response.finish_status = result.success ? proxy::kFinishSuccess : proxy::kFinishFailure;
      response.cause = result.cause;
      response.cause_args = result.cause_args;
      response.retry_enabled = result.retry_enabled;
      response.result = result.result;
      // The server's verdict stands; the page also learns that the card failed on the way.
      response.reason = watch.card_fault();
    }
    (void)page_.RespondEndpoint(request.id, response);
  }

  Monitor& monitor_;
  PageClient& page_;
  SessionClient& session_;
  const Config& cfg_;
  CardInUseHook on_card_in_use_;
  std::optional<proxy::State> remote_state_;
  std::optional<proxy::State> local_state_;
  std::string reader_name_;
};

template <class Monitor, class PageClient, class SessionClient>
std::error_code loop(Monitor& monitor, PageClient& page, SessionClient& session, const Config& cfg,
                     CardInUseHook on_card_in_use = {}) {
  return Loop<Monitor, PageClient, SessionClient>(monitor, page, session, cfg,
                                                  std::move(on_card_in_use))
      .Run();
}

}  // namespace kartozweb::app
