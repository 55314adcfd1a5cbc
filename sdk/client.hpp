// The session client: runs SAM sessions, one at a time, each on the caller's thread until
// the server ends it. It owns a smart-card service context of its own, separate from the
// card monitor's, for the card connection of every session.
//
// Threads: NewClient, DoSession and Destroy are all called from one thread; the client
// starts none of its own. The session's network operations run on that thread too, inside
// each read and write (only the opening's name lookup runs on a thread of its own, which
// ends with the lookup).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "errors/expected.hpp"
#include "pcsc/api.hpp"
#include "pcsc/context.hpp"
#include "sdk/errors.hpp"
#include "sdk/observer.hpp"
#include "sdk/result.hpp"
#include "websocket/limits.hpp"
#include "websocket/proxy_env.hpp"

namespace kartozweb::sdk {

inline constexpr std::string_view kSubprotocol = "kartoz1.1";
inline constexpr std::size_t kIncomingMessageLimit = 15360;
inline constexpr std::chrono::seconds kCloseWait{2};

class Client {
 public:
  struct Options {
    websocket::Environment environment;  // proxy variables; the process's when empty
    websocket::Limits limits{};          // of each session's connection
  };

  // Establishes the client's context; the service's failure is given unchanged.
  static Expected<std::unique_ptr<Client>> NewClient(std::string version, std::string unique_id,
                                                     pcsc::Api& api, Options options);
  static Expected<std::unique_ptr<Client>> NewClient(std::string version, std::string unique_id) {
    return NewClient(std::move(version), std::move(unique_id), pcsc::RealApi(), Options{});
  }

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Cancels, then releases the context; failures are logged and otherwise ignored.
  void Destroy();

  // Runs one session with the server at `endpoint` and the card in `reader_name`. Gives the
  // server's verdict, or one of the package's five error values. `observer`, if given,
  // hears of the card as the session uses it.
  Expected<Result> DoSession(const std::string& reader_name, const std::string& endpoint,
                             SessionObserver* observer = nullptr);

 private:
  Client(pcsc::Context ctx, std::string version, std::string unique_id, Options options)
      : ctx_(std::move(ctx)),
        version_(std::move(version)),
        unique_id_(std::move(unique_id)),
        options_(std::move(options)) {}

  pcsc::Context ctx_;
  std::string version_;
  std::string unique_id_;
  Options options_;
};

}  // namespace kartozweb::sdk
