#include "relay/server.hpp"

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <optional>
#include <string_view>

#include "logging/logger.hpp"
#include "relay/http_front.hpp"
#include "relay/secrets.hpp"
#include "relay/server_state.hpp"
#include "relay/tls_context.hpp"
#include "textform/forms.hpp"

namespace kartozweb::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Once shutting down (SIGINT, or the end of a drain), how long close handshakes may take
// before the remaining sockets are dropped.
constexpr std::chrono::seconds kShutdownGrace{2};

// Each channel holds two sockets: take every descriptor the system allows us.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct LoadedFiles {
  std::shared_ptr<const std::vector<std::string>> secrets;
  std::shared_ptr<asio::ssl::context> tls;
};

// Gives everything or an error, so callers never see new secrets beside a failed certificate. tls
// stays null when the config has no TLS part.
Expected<LoadedFiles, std::string> LoadFiles(const Config& config) {
  auto secrets = ReadSecretsFile(config.token_secrets_file);
  if (!secrets) return Fail(std::move(secrets).error());
  LoadedFiles files;
  files.secrets = std::make_shared<const std::vector<std::string>>(std::move(*secrets));
  if (config.tls) {
    auto tls = MakeTlsContext(*config.tls);
    if (!tls) return Fail(std::move(tls).error());
    files.tls = std::move(*tls);
  }
  return files;
}

// Opens `acceptor` on address:port; the error names what failed.
std::optional<std::string> Listen(tcp::acceptor& acceptor, const std::string& address,
                                  std::uint16_t port, std::string_view key) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
  if (ec) return std::string(key) + ".address " + address + ": " + ec.message();
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  asio::io_context io{1};
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  tcp::acceptor acceptor{io};
  tcp::acceptor metrics_acceptor{io};  // open only when metrics_listen is set
  asio::signal_set stop_signals{io, SIGTERM, SIGINT};
  asio::signal_set reload_signal{io, SIGHUP};
  asio::steady_timer drain_timer{io};
  asio::steady_timer grace{io};
  std::chrono::steady_clock::time_point drain_started;

  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      // Closing the acceptor completes the pending accept with an error; without this return the
      // handler would keep starting new accepts on the closed acceptor.
      if (state->shutting_down) return;
      if (!ec) {
        ServeConnection(std::move(socket), state);
      } else if (ec == asio::error::no_descriptors) {
        logging::Log("relay: accept failed: ", ec.message());
      }
      Accept();
    });
  }

  void AcceptMetrics() {
    metrics_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (state->shutting_down) return;
      if (!ec) ServeConnection(std::move(socket), state, Listener::Metrics);
      AcceptMetrics();
    });
  }

  // The first SIGTERM drains; SIGINT (someone at a terminal wants it stopped), or SIGTERM
  // during a drain, closes what is open at once.
  void WaitForStop() {
    stop_signals.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec || state->shutting_down) return;
      if (signal == SIGTERM && !state->draining && state->config.drain_timeout_seconds > 0) {
        StartDrain();
      } else if (state->draining) {
        EndDrain(signal == SIGTERM ? "SIGTERM again" : "SIGINT");
      } else {
        Shutdown();
      }
      if (!state->shutting_down) WaitForStop();
    });
  }

  // New channels are refused with 503 (a balancer sends them to another instance); the
  // channels here, paired or waiting for their other end, go on until they finish or the
  // drain timeout ends them.
  void StartDrain() {
    state->draining = true;
    drain_started = std::chrono::steady_clock::now();
    logging::Log("relay: draining: new channels refused, ", state->registry->active(),
                 " channels open, waiting up to ", state->config.drain_timeout_seconds, "s");
    // Posted: the last channel finishes deep inside its own calls.
    state->registry->StartDrain(
        [this] { asio::post(io, [this] { EndDrain("every channel finished"); }); });
    if (state->registry->active() == 0) return EndDrain("no channel open");
    drain_timer.expires_after(std::chrono::seconds(state->config.drain_timeout_seconds));
    drain_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) EndDrain("time is up");
    });
  }

  void EndDrain(std::string_view why) {
    if (state->shutting_down) return;
    drain_timer.cancel();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - drain_started);
    logging::Log("relay: drain ended (", why, ") after ", textform::Duration(took));
    Shutdown();
  }

  void WaitForReload() {
    reload_signal.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      Reload();
      WaitForReload();
    });
  }

  void Reload() {
    // Reads the same paths as before, since state->config itself is not reloaded. The pointers
    // below are replaced after the whole load has succeeded, and a holder of an old shared_ptr
    // keeps its version.
    auto files = LoadFiles(state->config);
    if (!files) {
      logging::Log("relay: reload failed, keeping the previous ones: ", files.error());
      return;
    }
    state->secrets = std::move(files->secrets);
    if (files->tls) state->tls = std::move(files->tls);
    logging::Log("relay: reloaded ", state->tls ? "certificate, key and " : "", "secrets");
  }

  void Shutdown() {
    logging::Log("relay: shutting down, closing ", state->registry->active(), " channels");
    // From now, not from when every channel has been told: with thousands of channels
    // that takes a noticeable part of the period.
    grace.expires_after(kShutdownGrace);
    grace.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) io.stop();
    });
    state->shutting_down = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    metrics_acceptor.close(ignored);
    reload_signal.cancel(ignored);
    stop_signals.cancel(ignored);
    std::vector<PendingConnection*> pending(state->pending.begin(), state->pending.end());
    for (PendingConnection* connection : pending) connection->Abort();
    // Done as soon as every close handshake is (answers still being written to refused
    // requests are not waited for); at the latest when the grace period ends.
    state->all_closed = [this] { io.stop(); };
    state->registry->Shutdown();
    if (state->sessions == 0) io.stop();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Expected<std::unique_ptr<Server>, std::string> Server::Create(Config config) {
  auto files = LoadFiles(config);
  if (!files) return Fail(std::move(files).error());
  auto impl = std::make_unique<Impl>();
  ServerState& state = *impl->state;
  state.secrets = std::move(files->secrets);
  state.tls = std::move(files->tls);
  state.origins = OriginPolicy(config.allowed_origins);
  state.config = std::move(config);
  RegistrySettings settings;
  settings.pair_timeout = std::chrono::seconds(state.config.pair_timeout_seconds);
  settings.remember_finished = std::chrono::seconds(state.config.max_token_lifetime_seconds);
  settings.max_channels = state.config.max_channels;
  settings.max_unpaired_per_source = state.config.per_source.max_unpaired;
  state.bounds = ConnectionBounds(state.config.per_source);
  settings.policy = &state.config.sam_endpoints;
  state.registry = std::make_unique<Registry>(impl->io.get_executor(), settings, &state.metrics);

  if (auto failed =
          Listen(impl->acceptor, state.config.listen_address, state.config.listen_port, "listen")) {
    return Fail(std::move(*failed));
  }
  if (const auto& metrics = state.config.metrics_listen) {
    if (auto failed =
            Listen(impl->metrics_acceptor, metrics->address, metrics->port, "metrics_listen")) {
      return Fail(std::move(*failed));
    }
  }
  RaiseDescriptorLimit();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Asks the socket rather than the config, so a configured port 0 yields the port the system chose.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::Run() {
  Impl& impl = *impl_;
  logging::Log("relay: listening on ", impl.state->config.listen_address, ":", port(),
               impl.state->tls ? " (wss)" : " (ws)");
  impl.Accept();
  if (impl.metrics_acceptor.is_open()) {
    logging::Log("relay: metrics on ", impl.state->config.metrics_listen->address, ":",
                 impl.metrics_acceptor.local_endpoint().port());
    impl.AcceptMetrics();
  }
  impl.WaitForStop();
  impl.WaitForReload();
  impl.io.run();
  impl.state->all_closed = nullptr;  // sessions that die with the event loop need not stop it
  // Sessions cut off by the grace period die with the event loop; the channels' timers must
  // go while it still exists.
  impl.state->registry.reset();
  logging::Log("relay: stopped");
}

// Uses the same loader as Create, so a check and a real start judge the files alike.
Expected<std::vector<std::string>, std::string> CheckFiles(const Config& config) {
  auto files = LoadFiles(config);
  if (!files) return Fail(std::move(files).error());
  return *files->secrets;
}

}  // namespace kartozweb::relay
