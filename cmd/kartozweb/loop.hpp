// The coordinator: the one consumer of the card monitor's and the page channel's queues.
// It forwards reader and card changes to the page, starts the monitor when the page's
// remote party connects, runs SAM sessions on request, and returns when the program is to
// end. Everything here runs on the main thread; a session blocks the loop while it lasts,
// and the producers wait at their hand-overs meanwhile.
//
// The components are template parameters so that tests can drive the loop with fakes; the
// program instantiates it with cardmonitor::Monitor, proxy::Client and sdk::Client.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "cmd/kartozweb/address_check.hpp"
#include "cmd/kartozweb/config.hpp"
#include "handover/select.hpp"
#include "logging/logger.hpp"
#include "proxy/protocol.hpp"
#include "sdk/errors.hpp"
#include "sdk/result.hpp"
#include "textform/concat.hpp"
#include "textform/forms.hpp"

namespace kartozweb::app {

// Card monitor states 1, 2 and 3 as the page knows them.
inline proxy::State monitorStateToProxyState(int state) {
  switch (state) {
    case 1: return proxy::State(proxy::StateReaderDisconnected);
    case 2: return proxy::State(proxy::StateNoCard);
    case 3: return proxy::State(proxy::StateReady);
    default:
      logging::Log("unreachable");
      std::abort();
  }
}

// The cause code the page receives for a session that ended in an error.
inline std::int64_t causeForSessionError(const std::error_code& error) {
  if (error == sdk::Error::CouldNotConnect) return 1011;
  if (error == sdk::Error::SSLProblem) return 1012;
  if (error == sdk::Error::Disconnected) return 1013;
  if (error == sdk::Error::UnsupportedProtocolVersion) return 1014;
  return 999;
}

// The line for an endpoint the page may not use: the endpoint and the rule it failed, in
// the words of the launch lines.
inline std::string endpointRefusalLine(const std::string& endpoint, const AddressRefusal& refusal) {
  switch (refusal.rule) {
    case AddressRule::Syntax: return textform::Concat("main: failed to parse endpoint: ", endpoint, ": ", refusal.detail);
    case AddressRule::Scheme:
      return textform::Concat("main: endpoint scheme not allowed: ", endpoint, ": ", refusal.detail);
    case AddressRule::Absolute: return textform::Concat("main: endpoint is not absolute: ", endpoint);
    case AddressRule::Host: return textform::Concat("main: endpoint host not allowed: ", endpoint);
    case AddressRule::UserInfo: return textform::Concat("main: endpoint has user information: ", endpoint);
    case AddressRule::EncodedHost: return textform::Concat("main: endpoint host is percent-encoded: ", endpoint);
    case AddressRule::Port: return textform::Concat("main: endpoint port not valid: ", endpoint, ": ", refusal.detail);
  }
  logging::Log("unreachable");
  std::abort();
}

template <class Monitor, class PageClient, class SessionClient>
class Loop {
 public:
  // `cfg` holds the allow-lists every endpoint must pass, as the launch address did.
  Loop(Monitor& monitor, PageClient& page, SessionClient& session, const config& cfg)
      : monitor_(monitor), page_(page), session_(session), cfg_(cfg) {}

  // Returns when the program is to end: the card monitor's error when that ended it.
  std::error_code Run() {
    bool done = false;
    std::error_code monitor_error;
    handover::Select select;
    select.On(monitor_.Errors, [&](std::error_code error) {
      logging::Log("main: card monitor error: ", error);
      monitor_error = error;
      done = true;
    });
    select.On(monitor_.Events, [&](auto event) { OnCardEvent(static_cast<int>(event.State), event.ReaderName); });
    select.On(page_.Errors, [&](std::error_code error) {
      logging::Log("main: proxy error: ", error);
      done = true;
    });
    select.On(page_.Closed, [&](auto) {
      logging::Log("main: proxy closed");
      done = true;
    });
    select.On(page_.StateNotifications, [&](proxy::StateNotification n) { done = OnRemoteState(n.State); });
    select.On(page_.VersionNotifications, [&](proxy::VersionNotification n) {
      logging::Log("main: remote party version notification: ", n.Version);
    });
    select.On(page_.EndpointRequests, [&](proxy::EndpointRequest request) { OnEndpointRequest(request); });
    // Every queue closed means no producer is left: nothing can end the loop any more.
    while (!done && select.ServeOne()) {
    }
    return monitor_error;
  }

 private:
  void OnCardEvent(int state, const std::string& reader_name) {
    proxy::State next = monitorStateToProxyState(state);
    logging::Log("main: local state changed: ", local_state_, " -> ", next);
    (void)page_.NotifyState(proxy::StateNotification{next});
    local_state_ = std::move(next);
    reader_name_ = reader_name;
  }

  // Returns whether the loop is to end.
  bool OnRemoteState(const proxy::State& state) {
    if (state == remote_state_) return false;
    if (state == proxy::StateConnected) {
      logging::Log("main: remote party connected");
      monitor_.Start();
    } else if (state == proxy::StateDisconnected) {
      logging::Log("main: remote party disconnected");
      return true;
    }
    remote_state_ = state;
    return false;
  }

  void OnEndpointRequest(const proxy::EndpointRequest& request) {
    if (remote_state_ != proxy::StateConnected) {
      logging::Log("main: got endpoint request but remote state is ", remote_state_, "; continuing anyway");
    }
    if (local_state_ != proxy::StateReady) {
      logging::Log("main: got endpoint request but local state is ", local_state_, "; continuing anyway");
    }
    // The page names the server, and the card's commands (PINs among them) go wherever it
    // says: only to an address the launch could have used, and never a connection or a
    // card reached for one it could not.
    if (auto refusal = checkAddress(request.Endpoint, cfg_)) {
      logging::Log(endpointRefusalLine(request.Endpoint, *refusal));
      proxy::EndpointResponse response;
      response.FinishStatus = proxy::FinishFailure;
      response.Cause = causeForSessionError(sdk::Error::CouldNotConnect);
      (void)page_.RespondEndpoint(request.ID, response);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    logging::Log("main: starting sdk session; endpoint: ", request.Endpoint, " reader: ", reader_name_);
    auto outcome = session_.DoSession(reader_name_, request.Endpoint);
    logging::Log("main: finished sdk session; duration: ",
                 textform::Duration(std::chrono::steady_clock::now() - start));
    proxy::EndpointResponse response;
    if (!outcome) {
      logging::Log("main: session with endpoint ", request.Endpoint, " failed: ", outcome.error());
      response.FinishStatus = proxy::FinishFailure;
      response.Cause = causeForSessionError(outcome.error());
    } else {
      const sdk::Result& result = *outcome;
      logging::Log("main: session with endpoint ", request.Endpoint, " succeeded: ", result.Success,
                   " cause: ", result.Cause);
      response.FinishStatus = result.Success ? proxy::FinishSuccess : proxy::FinishFailure;
      response.Cause = result.Cause;
      response.CauseArgs = result.CauseArgs;
      response.RetryEnabled = result.RetryEnabled;
      response.Result = result.Result;
    }
    (void)page_.RespondEndpoint(request.ID, response);
  }

  Monitor& monitor_;
  PageClient& page_;
  SessionClient& session_;
  const config& cfg_;
  proxy::State remote_state_;
  proxy::State local_state_;
  std::string reader_name_;
};

template <class Monitor, class PageClient, class SessionClient>
std::error_code loop(Monitor& monitor, PageClient& page, SessionClient& session, const config& cfg) {
  return Loop<Monitor, PageClient, SessionClient>(monitor, page, session, cfg).Run();
}

}  // namespace kartozweb::app
