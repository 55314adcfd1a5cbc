// Runs of the diagnostics tool as a process, with its environment given explicitly, against
// real peers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/kartozweb/config.hpp"
#include "pcsc/context.hpp"
#include "tests/e2e/program.hpp"
#include "tests/support/pcscd_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxies.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/tls_files.hpp"
#include "tests/support/virtual_card.hpp"
#include "tests/support/ws_peer.hpp"
#include "textform/forms.hpp"

namespace kartozweb::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

const std::string kDoctor = KARTOZWEB_DOCTOR;

// The exit status is 0 when every check passed or help was asked for, 1 when a check failed, and 2
// for arguments the tool does not accept.
struct DoctorRun {
  int status;
  std::string output;
};

// Every file under `root` with its size, mode and modification time: a run that only
// reads leaves this unchanged.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keyed by path, so two snapshots compare equal whatever order the directory is listed in.
  // Directories are entries too, so a file created in one and removed again still shows through
  // the directory's modification time.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a symbolic link itself, so a link swapped for a file of the same content
    // would show as well.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    files[entry.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) +
                                   " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec);
  }
  return files;
}

// Waits until the service reports a card in `reader`: the card's TCP connection is
// accepted before the service has polled it.
bool WaitForCard(const std::string& reader) {
  auto context = pcsc::Context::Establish();
  if (!context) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // With SCARD_STATE_UNAWARE the first call returns at once with the reader's current state, so a
  // card that is already present is seen without waiting for a change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  for (int pass = 0; pass < 50; ++pass) {
    // A true result is an error and ends the wait. The 50 passes bound the number of state changes
    // looked at, while the 10000 ms bound each single wait.
    if (context->GetStatusChange({&state, 1}, 10000)) return false;
    if (state.dwEventState & SCARD_STATE_PRESENT) return true;
    // Hands the reported state back as the known one, so the next call blocks until something
    // differs from it. Left at UNAWARE, the loop would use up its passes at once.
    state.dwCurrentState = state.dwEventState;
  }
  return false;
}

// The value of the report line "  <label>: <value>"; nullopt when there is none.
std::optional<std::string> LineValue(const std::string& output, const std::string& label) {
  // The leading newline and two spaces tie the label to the start of a report line, so the same
  // words inside another line do not count. For "\n  proxy: none\n" and the label "proxy" the
  // result is "none".
  const std::string start = "\n  " + label + ": ";
  const std::size_t at = output.find(start);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + start.size();
  // On a last line without a newline, find gives npos and the length becomes very large; substr
  // then cuts it at the end of the text.
  return output.substr(from, output.find('\n', from) - from);
}

// A step that went through: "ok" and the time it took.
bool StepOk(const std::string& output, const std::string& step) {
  // The whole value has to fit: "ok, 12.3ms" passes, while "FAILED after 12.3ms" does not. A step
  // missing from the report counts as not ok too, so a skipped step cannot pass for a good one.
  static const std::regex kOk("ok, [0-9.]+(s|ms|µs)");
  const std::optional<std::string> value = LineValue(output, step);
  return value && std::regex_match(*value, kOk);
}

// Gives each test a private home, PATH, configuration and data location under root_. The captured
// output and the default smart-card socket path lie outside root_, so that a snapshot of root_
// shows only what the tool itself changed.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these two are created. The configuration and data directories stay absent until a test
    // writes into them, which lets a test check that the doctor did not create them.
    fs::create_directories(bin_);
    fs::create_directories(home_);
  }

  // A desktop whose handler for the scheme is our entry.
  static void Write(const fs::path& path, std::string_view content) {
    // Creates the missing parents, so a test can name a file at any depth. Directories that exist
    // already are no error.
    fs::create_directories(path.parent_path());
    WriteFile(path, content);
  }

  void InstallXdgMime() {
    const fs::path script = bin_ / "xdg-mime";
    WriteFile(script,
              "#!/bin/sh\n[ \"$*\" = 'query default x-scheme-handler/kartoz' ] && echo "
              "kartozweb.desktop\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  DoctorRun Start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), kDoctor);
    testing::Process::Options options;
    // The smart-card socket path names nothing, so a run fails that check unless the test passes a
    // fixture's socket. The proxy variables are given as empty in both spellings; the doctor
    // treats an empty one as not set, so a proxy on the test machine plays no part.
    options.env = {"XDG_CONFIG_DIR=" + config_base_.string(),
                   "XDG_DATA_DIR=" + data_base_.string(),
                   "HOME=" + home_.string(),
                   "PATH=" + bin_.string(),
                   "SSL_CERT_FILE=" + testing::TlsFiles::Get().ca,
                   "PCSCLITE_CSOCK_NAME=" + (tmp_.path() / "no-pcscd.comm").string(),
                   "HTTPS_PROXY=",
                   "https_proxy=",
                   "HTTP_PROXY=",
                   "http_proxy=",
                   "NO_PROXY=",
                   "no_proxy="};
    // A name given twice would leave the child's choice to chance: the extra one replaces.
    for (const std::string& entry : extra_env) {
      // Keeps the "=" so that only the exact name matches: "PATH=/x" gives "PATH=". Every extra
      // entry must contain one, since without it the name would be empty and match the whole list.
      // Case counts as well, so replacing HTTPS_PROXY leaves the empty https_proxy in place.
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(options.env, [&](const std::string& e) { return e.starts_with(name); });
      options.env.push_back(entry);
    }
    options.output_path = (tmp_.path() / "output").string();
    // Several tests call Start more than once. Without the removal, text from an earlier run could
    // be taken for the output of this one.
    fs::remove(options.output_path);
    testing::Process process = testing::Process::Start(args, options);
    const int status = process.Wait();
    return {status, ReadFile(options.output_path)};
  }

  // The paths below are built from one another in the order of declaration, so tmp_ has to stay
  // first and root_ has to come before the directories inside it.
  testing::TempDir tmp_;
  fs::path root_ = tmp_.path() / "root";  // everything the tool may look at
  fs::path bin_ = root_ / "bin";
  fs::path home_ = root_ / "home";
  fs::path config_base_ = root_ / "config";
  fs::path data_base_ = root_ / "data";
  fs::path config_dir_ = config_base_ / "kartozweb";
  fs::path data_dir_ = data_base_ / "kartozweb";
};

TEST_F(DoctorTest, HealthyInstallationPassesEveryCheckAndChangesNothing) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The relay listens on localhost, which the default host domain would refuse. Turning
  // NotifySessions off makes the report name the key responsible, in contrast to the failure
  // notices left on.
  Write(config_dir_ / "config.json",
        R"({"AllowedHostDomains": ["localhost"], "NotifySessions": false})");
  Write(data_dir_ / "state.json", "{\"UniqueID\":\"" + id + "\"}\n");
  Write(data_dir_ / "log-2024-05-01T10-20-30.123.txt", "old\n");
  InstallXdgMime();

  testing::PcscdFixture pcscd;
  // The card sits in the second slot of the same kind of reader, so the choice rests on
  // the card, not on the order of listing.
  testing::VirtualCard card(pcscd.CardPort(0, 1));
  ASSERT_TRUE(card.Insert());
  ASSERT_TRUE(WaitForCard(pcscd.ReaderName(0, 1))) << pcscd.Log();
  testing::WsPeer relay(testing::WsScript().WaitClose(), testing::WsPeerOptions().Tls());
  const std::string launch = "kartoz:" + relay.Url("/relay");
  // Taken once everything is in place. Nothing in the test may write under root_ between here and
  // the comparison after the run.
  const auto before = Snapshot(root_);

  const DoctorRun run = Start({launch}, {"PCSCLITE_CSOCK_NAME=" + pcscd.SocketPath()});

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Snapshot(root_), before) << "the doctor changed a file";
  const std::string& out = run.output;
  EXPECT_THAT(out, HasSubstr("version: 1.4.0"));
  EXPECT_THAT(out, HasSubstr(std::string("default host domain: ") + KARTOZWEB_DEFAULT_HOST_DOMAIN));
  // Matching across the line break ties the status to this very file.
  EXPECT_THAT(out,
              HasSubstr("file: " + (config_dir_ / "config.json").string() + "\n  status: read"));
  EXPECT_THAT(out, HasSubstr("allowed schemes: \"wss\""));
  EXPECT_THAT(out, HasSubstr("allowed host domains: \"localhost\""));
  EXPECT_THAT(
      out,
      HasSubstr(
          "desktop notices of failures: on\n  desktop notices of sessions: off (NotifySessions)"));
  EXPECT_THAT(out, HasSubstr("data dir: " + data_dir_.string() + " (directory, owner "));
  EXPECT_THAT(out, HasSubstr("installation id: " + id));
  EXPECT_THAT(out, HasSubstr("log.txt: " + (data_dir_ / "log.txt").string() + " (absent)"));
  EXPECT_THAT(out,
              HasSubstr("log backup: " + (data_dir_ / "log-2024-05-01T10-20-30.123.txt").string() +
                        " (regular file, owner "));
  EXPECT_THAT(out, HasSubstr("pcscd: reachable"));
  EXPECT_THAT(out, HasSubstr("reader \"" + pcscd.ReaderName(0, 0) + "\": no card"));
  EXPECT_THAT(out, HasSubstr("reader \"" + pcscd.ReaderName(0, 1) + "\": card present, ATR " +
                             textform::Hex(testing::VirtualCard::DefaultAtr())));
  // The empty reader fits the preferred pattern as well and is listed first. The reader chosen
  // further down is therefore picked for its card and not for its name or place.
  EXPECT_THAT(out, HasSubstr("reader \"" + pcscd.ReaderName(0, 0) +
                             "\": no card; matches preferred-reader pattern \"(.*Gemalto.*)\""));
  EXPECT_THAT(out,
              HasSubstr("preferred reader: \"" + pcscd.ReaderName(0, 1) +
                        "\" (matches preferred-reader pattern \"(.*Gemalto.*)\", card present)"));
  EXPECT_THAT(out, HasSubstr("x-scheme-handler/kartoz: handled by kartozweb.desktop"));
  EXPECT_THAT(out, HasSubstr("page-channel address: " + relay.Url("/relay")));
  EXPECT_THAT(
      out, HasSubstr("proxy: none (direct connection): neither HTTPS_PROXY nor HTTP_PROXY is set"));
  EXPECT_THAT(out, HasSubstr("trusted roots: file " + testing::TlsFiles::Get().ca +
                             " (from SSL_CERT_FILE), directory "));
  EXPECT_THAT(out, HasSubstr("certificate subject: CN=localhost"));
  EXPECT_THAT(out, HasSubstr("certificate issuer: CN=kartozweb test CA"));
  EXPECT_THAT(out, HasSubstr("chain: verified against the trusted roots"));
  EXPECT_THAT(out, HasSubstr("host name: matches localhost"));
  // The page channel, step by step, up to a request the relay answers without joining.
  const std::string where = "localhost:" + std::to_string(relay.port());
  // The order is that of the connection itself: each step needs the one before it. The whole
  // report is printed on a failure, because the step that broke is often an earlier one.
  for (const std::string& step :
       {std::string("name lookup of localhost"), "TCP connect to " + where,
        "TLS handshake with " + where, "request without upgrade to " + where}) {
    EXPECT_TRUE(StepOk(out, step)) << step << "\n" << out;
  }
  // 426 is the good answer here: the address belongs to a WebSocket endpoint that only misses the
  // upgrade, which the probe leaves out on purpose so that it does not take the helper's place.
  EXPECT_THAT(out, HasSubstr("relay's answer: HTTP 426 Upgrade Required"));
  EXPECT_THAT(out, HasSubstr(": it would take the helper on this channel now"));
  EXPECT_THAT(out, HasSubstr("every check passed"));
  // The probe took part in nothing: the server never saw a WebSocket connection.
  for (const testing::WsRecord& record : relay.Records()) {
    EXPECT_NE(record.event, "connected") << relay.Log();
  }
}

TEST_F(DoctorTest, CertificateFailuresAreTheOnesTheProgramWouldReport) {
  const testing::TlsFiles& tls = testing::TlsFiles::Get();
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  struct Case {
    std::string cert, key;
    std::string verdict;  // the line about chain or host name
    std::string failure;  // what the program's connection would fail with
  };
  // Each certificate has a single defect, so a row shows which line reports it: trust and expiry
  // under "chain", the wrong name under "host name".
  const Case cases[] = {
      {tls.untrusted_cert, tls.untrusted_key, "chain: NOT verified",
       "x509: certificate signed by unknown authority"},
      {tls.expired_cert, tls.expired_key, "chain: NOT verified: certificate has expired",
       "x509: certificate has expired"},
      {tls.wrong_host_cert, tls.wrong_host_key, "host name: does NOT match localhost",
       "x509: certificate is valid for other.example, not localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    testing::WsPeer relay(testing::WsScript().WaitClose(),
                          testing::WsPeerOptions().Certificate(c.cert, c.key));
    // No card service and no xdg-mime are provided, so the status would be 1 even with a good
    // certificate. What counts is the text checked below.
    const DoctorRun run = Start({"kartoz:" + relay.Url("/")});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.output, HasSubstr(c.verdict));
    EXPECT_THAT(run.output,
                HasSubstr("FAILED (relay TLS): the program's connection would fail: " + c.failure));
    // The other checks fail too, for reasons of their own, without hiding this one.
    EXPECT_THAT(
        run.output,
        HasSubstr("FAILED (smart-card service): pcscd is not reachable: SCardEstablishContext: "));
    EXPECT_THAT(run.output,
                HasSubstr("x-scheme-handler/kartoz: not checked: xdg-mime is not installed"));
    EXPECT_THAT(run.output, HasSubstr("FAILED (page channel): TLS handshake with localhost:" +
                                      std::to_string(relay.port()) + " failed after "));
    EXPECT_THAT(run.output,
                HasSubstr("the program would log: Failed to create proxy client: " + c.failure));
    // The newline closes the list. The scheme handler that could not be checked is missing from
    // it, so "not checked" does not count as a failure.
    EXPECT_THAT(run.output,
                HasSubstr("failed checks: smart-card service, relay TLS, page channel\n"));
  }
  // The program would create the data directory and the state file; the doctor must not.
  EXPECT_FALSE(fs::exists(data_base_));
}

// The probe applies the program's TLS floor itself: under a system configuration that
// allows any key size, a relay with a 1024-bit RSA key still fails the check.
TEST_F(DoctorTest, RelayBelowTheTlsFloorFailsWhateverTheSystemAllows) {
  const testing::TlsFiles& tls = testing::TlsFiles::Get();
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  testing::RawPeer relay(
      testing::RawScript().Tls().Hold(30),
      testing::RawPeerOptions().Certificate(tls.weak_rsa_cert, tls.weak_rsa_key).WeakSecurity());
  // OPENSSL_CONF is not among the defaults in Start, so the entry is simply added. It acts on the
  // doctor's process alone, whose OpenSSL loads the lenient settings before the probe applies its
  // own.
  const DoctorRun run = Start(
      {"kartoz:" + relay.Url("/")},
      {"OPENSSL_CONF=" + (testing::SourceDir() / "tests/tools/lenient_openssl.cnf").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("chain: NOT verified: EE certificate key too weak"));
  EXPECT_THAT(run.output, HasSubstr("FAILED (relay TLS): the program's connection would fail: "
                                    "x509: EE certificate key too weak"));
}

TEST_F(DoctorTest, ProxyIsNamedWithoutItsCredentials) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  testing::Tinyproxy proxy;
  testing::WsPeer relay(testing::WsScript().WaitClose(), testing::WsPeerOptions().Tls());

  const DoctorRun run =
      Start({"kartoz:" + relay.Url("/")}, {"HTTPS_PROXY=" + proxy.Url("user:secret")});

  // The address is shown without the user and password that the proxy URL carried. The variable is
  // named as the source because its lower-case twin stays empty.
  EXPECT_THAT(run.output, HasSubstr("proxy: proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                    ", with credentials (not shown) (from HTTPS_PROXY)"));
  EXPECT_THAT(run.output,
              HasSubstr("NO_PROXY: not set (a host listed there would bypass the proxy)"));
  // The certificate probe connects straight to the relay even with a proxy set, and the report has
  // to say so, since the program itself would go through the proxy.
  EXPECT_THAT(run.output, HasSubstr("probe: direct connection to localhost:" +
                                    std::to_string(relay.port()) + " (not through the proxy"));
  EXPECT_THAT(run.output, HasSubstr("chain: verified"));
  EXPECT_THAT(run.output, Not(HasSubstr("secret")));
  // Searched with the colon, as it stands in the URL, because the plain word "user" may occur in
  // the report's ordinary text.
  EXPECT_THAT(run.output, Not(HasSubstr("user:")));
}

// The page channel is reached the program's way (proxy, TLS) and the relay asked without
// an upgrade: where the program would fail, the doctor fails with the program's line, what
// it means and a hint that fits what the report has shown.
TEST_F(DoctorTest, ThePageChannelFailsWhereTheProgramWould) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  // Reached by the runs whose proxy lets them through.
  testing::WsPeer relay(testing::WsScript().WaitClose(),
                        testing::WsPeerOptions().Tls().Connections(8));
  // The URL given to the doctor carries no credentials, so this proxy answers CONNECT with 407.
  testing::Tinyproxy wants_credentials(testing::Tinyproxy::Options().BasicAuth("user", "pw"));
  // Allows tunnels to port 1 only. The relay listens elsewhere, so CONNECT is answered with 403.
  testing::Tinyproxy refuses(testing::Tinyproxy::Options().ConnectPorts({1}));
  testing::WsPeer not_websocket(testing::WsScript(),
                                testing::WsPeerOptions().Tls().RefuseStatus(404));
  testing::WsPeer plain_https(testing::WsScript(),
                              testing::WsPeerOptions().Tls().RefuseStatus(200));
  testing::WsPeer not_tls(testing::WsScript(), testing::WsPeerOptions().Plain());
  const testing::TlsFiles& tls = testing::TlsFiles::Get();
  testing::WsPeer untrusted(
      testing::WsScript().WaitClose(),
      testing::WsPeerOptions().Certificate(tls.untrusted_cert, tls.untrusted_key));
  // A port with no listener, so connecting to it is refused at once instead of timing out. It
  // serves as the dead proxy in one case and as the dead relay in another.
  const std::string down_port = std::to_string(testing::FreeTcpPort());
  const std::string down_at = "127.0.0.1:" + down_port;
  // Builds "host:port" the way the report writes it. Relays are reached by the name localhost,
  // proxies by 127.0.0.1.
  const auto at = [](std::uint16_t port, std::string_view host = "localhost") {
    return std::string(host) + ":" + std::to_string(port);
  };
  struct Case {
    std::string name;
    std::string relay_url;
    std::string proxy;    // HTTPS_PROXY; empty: none
    std::string step;     // the step that fails; empty: none
    std::string verdict;  // what follows "FAILED (page channel): "
    std::string failure;  // part of the program's line
    std::string hint;     // its beginning; empty: none
  };
  // In the two HTTPS cases every connection step goes through and the server's answer is the
  // failure, so no failed step is named. The unusable proxy setting has none either, because it
  // fails before a connection is tried. Verdicts ending in "failed after " stop there since the
  // time that follows varies.
  const Case cases[] = {
      {"proxy down", relay.Url("/"), "http://" + down_at, "TCP connect to proxy " + down_at,
       "TCP connect to proxy " + down_at + " failed after ", "Connection refused",
       "nothing accepts connections there: is the proxy running"},
      {"relay down, no proxy", "wss://localhost:" + down_port + "/", "",
       "TCP connect to localhost:" + down_port,
       "TCP connect to localhost:" + down_port + " failed after ", "Connection refused",
       "nothing accepts connections at the relay's address"},
      {"proxy refuses the tunnel", relay.Url("/"), refuses.Url(),
       "HTTP proxy CONNECT via " + at(refuses.port(), "127.0.0.1"),
       "HTTP proxy CONNECT via " + at(refuses.port(), "127.0.0.1") + " failed after ", "403",
       "the proxy refuses to open a tunnel"},
      {"proxy wants credentials", relay.Url("/"), wants_credentials.Url(),
       "HTTP proxy CONNECT via " + at(wants_credentials.port(), "127.0.0.1"),
       "HTTP proxy CONNECT via " + at(wants_credentials.port(), "127.0.0.1") + " failed after ",
       "407", "the proxy wants credentials"},
      {"HTTPS server answering 404", not_websocket.Url("/"), "", "",
       "the relay has no channel at this address: is the address (host, port, path) right?",
       "server " + at(not_websocket.port()) + " refused the WebSocket handshake: HTTP 404", ""},
      {"HTTPS server answering 200", plain_https.Url("/"), "", "",
       "the server answered, but not as a kartozweb relay",
       "server " + at(plain_https.port()) + " refused the WebSocket handshake: HTTP 200",
       "is the address"},
      {"not TLS", "wss://localhost:" + std::to_string(not_tls.port()) + "/", "",
       "TLS handshake with " + at(not_tls.port()),
       "TLS handshake with " + at(not_tls.port()) + " failed after ", "wrong version number",
       "the server does not speak TLS"},
      {"untrusted certificate", untrusted.Url("/"), "",
       "TLS handshake with " + at(untrusted.port()),
       "TLS handshake with " + at(untrusted.port()) + " failed after ",
       "x509: certificate signed by unknown authority", "the relay's certificate is not trusted"},
      {"proxy setting unusable", relay.Url("/"), "ftp://127.0.0.1:1", "",
       "failed before connecting after ", "unsupported proxy scheme \"ftp\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty proxy this passes "HTTPS_PROXY=", the same as the default, so those rows
    // connect directly.
    const DoctorRun run = Start({"kartoz:" + c.relay_url}, {"HTTPS_PROXY=" + c.proxy});
    EXPECT_EQ(run.status, 1) << run.output;
    // The failed step is shown as such, then named in the failure with the program's line.
    if (!c.step.empty()) {
      // The fallback text makes a missing line fail the match with a readable message; reading an
      // empty optional would be undefined.
      EXPECT_THAT(LineValue(run.output, c.step).value_or("no such line"),
                  ::testing::StartsWith("FAILED after "))
          << run.output;
    }
    const std::size_t failed = run.output.find("FAILED (page channel): " + c.verdict);
    ASSERT_NE(failed, std::string::npos) << run.output;
    // Cuts out the one line of the failure, so that the program's message has to stand in it and
    // not somewhere else in the report.
    const std::string line = run.output.substr(failed, run.output.find('\n', failed) - failed);
    EXPECT_THAT(line, HasSubstr("; the program would log: Failed to create proxy client: "));
    EXPECT_THAT(line, HasSubstr(c.failure));
    // The log's internal name for the page channel is put in plain words.
    const std::string words =
        line +
        "\n  in other words: the page channel, the program's connection to the relay, "
        "could not be opened";
    // The text searched for starts with the complete failure line, so the explanation must follow
    // directly on the next line, and the hint directly after that.
    EXPECT_THAT(run.output, HasSubstr(words)) << run.output;
    if (c.hint.empty()) {
      EXPECT_THAT(run.output, Not(HasSubstr(words + "\n  hint: "))) << run.output;
    } else {
      EXPECT_THAT(run.output, HasSubstr(words + "\n  hint: " + c.hint)) << run.output;
    }
    // No hint names a proxy when none is set.
    if (c.proxy.empty()) {
      EXPECT_THAT(run.output, Not(HasSubstr("hint: the proxy"))) << run.output;
    }
  }
  // Through proxies that let it pass, the same relay is reached, every step going through.
  testing::Tinyproxy http_proxy;
  testing::Microsocks socks_proxy;
  const std::string relay_at = at(relay.port());
  // Each proxy kind has its own name for the tunnel step; the TLS handshake and the request after
  // it are labelled with the relay's address in both cases.
  const struct {
    std::string proxy, tunnel;
  } passes[] = {
      {http_proxy.Url(), "HTTP proxy CONNECT via " + at(http_proxy.port(), "127.0.0.1")},
      {socks_proxy.Url(), "SOCKS5 proxy CONNECT via " + at(socks_proxy.port(), "127.0.0.1")},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.proxy);
    // The exit status is not checked: no card service is running here, so the run as a whole does
    // not pass even though the page channel does.
    const DoctorRun run = Start({"kartoz:" + relay.Url("/")}, {"HTTPS_PROXY=" + p.proxy});
    for (const std::string& step :
         {std::string("name lookup of proxy host 127.0.0.1"), p.tunnel,
          "TLS handshake with " + relay_at, "request without upgrade to " + relay_at}) {
      EXPECT_TRUE(StepOk(run.output, step)) << step << "\n" << run.output;
    }
    EXPECT_THAT(run.output,
                HasSubstr("page channel: reachable the way the program reaches it, in "));
    EXPECT_THAT(run.output, Not(HasSubstr("FAILED (page channel)")));
  }
  // Covers every run above that got through to this relay, the failing table included: none of
  // them may have joined as a WebSocket client.
  for (const testing::WsRecord& record : relay.Records()) {
    EXPECT_NE(record.event, "connected") << relay.Log();
  }
}

// What a relay's refusal means, in words, with the program's own line.
TEST_F(DoctorTest, ARelaysRefusalIsExplained) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  const struct {
    int status;
    std::string words;
  } cases[] = {
      {401, "the relay refused the page's token"},
      {403, "the relay does not allow the page's origin"},
      {404, "the relay has no channel at this address"},
      {409, "this channel's helper is already there, or the channel has ended: reload the page"},
      {410, "the page's request expired: reload the page"},
      {503, "the relay is full or restarting: try again in a minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::WsPeer relay(testing::WsScript(),
                          testing::WsPeerOptions().Tls().RefuseStatus(c.status));
    const DoctorRun run = Start({"kartoz:" + relay.Url("/channel/abc/helper")});
    EXPECT_EQ(run.status, 1) << run.output;
    // The space after the number ends the status code; the reason phrase that follows it is left
    // open.
    EXPECT_THAT(run.output, HasSubstr("relay's answer: HTTP " + std::to_string(c.status) + " "))
        << run.output;
    EXPECT_THAT(run.output, HasSubstr("FAILED (page channel): " + c.words)) << run.output;
    // 410 is the one status for which the program logs the plain words themselves. For 404, by
    // contrast, the line reads "server localhost:<port> refused the WebSocket handshake: HTTP
    // 404".
    const std::string program_line =
        c.status == 410 ? std::string("the page's request expired: reload the page")
                        : "server localhost:" + std::to_string(relay.port()) +
                              " refused the WebSocket handshake: HTTP " + std::to_string(c.status);
    EXPECT_THAT(run.output,
                HasSubstr("the program would log: Failed to create proxy client: " + program_line))
        << run.output;
  }
}

// What a server says goes to a terminal: its reason phrase and body are shown escaped, so
// that a hostile relay cannot drive the support desk's terminal.
TEST_F(DoctorTest, AServersWordsAreShownEscaped) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  // The text sets a terminal's window title: ESC ] 0 ; up to BEL. The report must show ESC as \x1b
  // and BEL as \a, both as plain characters, and drop the newline at the end.
  testing::WsPeer relay(testing::WsScript(), testing::WsPeerOptions().Tls().RefuseStatus(
                                                 409, "taken\x1b]0;pwned\x07\n"));
  const DoctorRun run = Start({"kartoz:" + relay.Url("/c/abc/helper")});
  EXPECT_EQ(run.status, 1) << run.output;
  // Searches the whole output, because the server's words could also turn up in the failure line
  // or the quoted log line.
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("relay's answer: HTTP 409 Conflict (\"taken\\x1b]0;pwned\\a\")"))
      << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("FAILED (page channel): this channel's helper is already there"));
}

// Run without a URI, as the desktop notice tells the user to, the doctor checks the last
// launch in the program's log and says so.
TEST_F(DoctorTest, WithoutAUriTheLastLoggedLaunchIsChecked) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  testing::WsPeer relay(testing::WsScript(), testing::WsPeerOptions().Tls().RefuseStatus(410));
  const std::string last = "kartoz:" + relay.Url("/channel/new/helper");
  // Three starts are logged: an old launch, a run with --version and the newest launch. The last
  // line is no start at all, so the doctor has to look back past it. The old URI points to port 1,
  // where the 410 expected below would not come from.
  Write(data_dir_ / "log.txt",
        "2024/05/01 10:20:30.000001 -----\n"
        "2024/05/01 10:20:30.000002 Started (pid = 7): [/usr/bin/kartozweb "
        "kartoz:wss://localhost:1/old]\n"
        "2024/05/01 10:21:00.000003 Started (pid = 8): [/usr/bin/kartozweb --version]\n"
        "2024/05/01 10:22:00.000004 Started (pid = 9): [/usr/bin/kartozweb " +
            last +
            "]\n"
            "2024/05/01 10:22:00.000005 Failed to create proxy client: server refused\n");
  const DoctorRun run = Start({});
  EXPECT_THAT(run.output,
              HasSubstr("launch URI: " + last + " (the last launch in " +
                        (data_dir_ / "log.txt").string() + ", at 2024/05/01 10:22:00.000004)"))
      << run.output;
  // Shows that the URI found in the log is really probed and not just printed: only this relay
  // answers 410.
  EXPECT_THAT(run.output, HasSubstr("FAILED (page channel): the page's request expired"))
      << run.output;

  // With the log gone there is no launch to fall back on, and the page-channel part is left out of
  // the report instead of being counted as failed.
  fs::remove(data_dir_ / "log.txt");
  const DoctorRun none = Start({});
  EXPECT_THAT(none.output, HasSubstr("launch URI: none given, and no launch in " +
                                     (data_dir_ / "log.txt").string()))
      << none.output;
  EXPECT_THAT(none.output, Not(HasSubstr("page channel")));
}

// Where the proxy setting comes from, and NO_PROXY exempting the relay.
TEST_F(DoctorTest, TheProxysSettingIsNamed) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  testing::WsPeer relay(testing::WsScript(), testing::WsPeerOptions().Tls().Connections(3));
  // Nothing has to listen on port 9, since only the lines about the setting are checked. The first
  // row shows an exemption turning the proxy off, the second shows HTTP_PROXY serving for a wss
  // address when HTTPS_PROXY is empty. In both, the variable is named in the spelling that was
  // set.
  const struct {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"https_proxy=http://127.0.0.1:9", "NO_PROXY=localhost"},
       "proxy: none (direct connection): https_proxy is set, but NO_PROXY=\"localhost\" exempts "
       "localhost"},
      {{"HTTP_PROXY=http://127.0.0.1:9", "no_proxy=example.org"},
       "proxy: proxy 127.0.0.1:9 (from HTTP_PROXY)\n  NO_PROXY: no_proxy=\"example.org\": does not "
       "exempt localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const DoctorRun run = Start({"kartoz:" + relay.Url("/")}, c.env);
    EXPECT_THAT(run.output, HasSubstr(c.line)) << run.output;
  }
}

// Where the doctor says the page channel fails, the program, run with the same environment
// and launch URI, fails too, with the very line the doctor quotes.
TEST_F(DoctorTest, TheProgramFailsWithTheLineTheDoctorQuotes) {
  Write(config_dir_ / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  // With a card service to reach, the program gets as far as its page channel.
  testing::PcscdFixture pcscd;
  // Never reached: both cases that use its address are stopped at the proxy, so it needs no
  // refusal of its own.
  testing::WsPeer relay(testing::WsScript(), testing::WsPeerOptions().Tls());
  testing::WsPeer not_websocket(testing::WsScript(),
                                testing::WsPeerOptions().Tls().RefuseStatus(404));
  testing::WsPeer expired(testing::WsScript(), testing::WsPeerOptions().Tls().RefuseStatus(410));
  testing::Tinyproxy wants_credentials(testing::Tinyproxy::Options().BasicAuth("user", "pw"));
  // The rows are built once, so the doctor and the program are given the same dead port and their
  // messages can agree to the last character.
  const struct {
    std::string name, relay_url, proxy;  // proxy: HTTPS_PROXY; empty: none
  } cases[] = {
      {"proxy down", relay.Url("/"), "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort())},
      {"proxy wants credentials", relay.Url("/"), wants_credentials.Url()},
      {"HTTPS server, not a WebSocket", not_websocket.Url("/"), ""},
      {"the page's request expired", expired.Url("/"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DoctorRun run =
        Start({"kartoz:" + c.relay_url},
              {"HTTPS_PROXY=" + c.proxy, "PCSCLITE_CSOCK_NAME=" + pcscd.SocketPath()});
    EXPECT_NE(run.status, 0);
    const std::string marker = "; the program would log: ";
    const std::size_t failed = run.output.find("FAILED (page channel): ");
    ASSERT_NE(failed, std::string::npos) << run.output;
    // The search starts at the page-channel failure, because other checks quote a log line behind
    // the same marker. From "FAILED (page channel): A; the program would log: B" it takes "B".
    const std::size_t quoted_at = run.output.find(marker, failed);
    ASSERT_NE(quoted_at, std::string::npos) << run.output;
    const std::size_t from = quoted_at + marker.size();
    const std::string quoted = run.output.substr(from, run.output.find('\n', from) - from);

    // Uses the card service the doctor was given. Without one the program would end at the
    // smart-card monitor and never try its page channel.
    testing::Program program(pcscd.SocketPath());
    if (!c.proxy.empty()) program.SetEnvironment("HTTPS_PROXY=" + c.proxy);
    program.Start(c.relay_url);
    ASSERT_EQ(program.Wait(), 1) << program.LogText();
    // The program logs the reason it ends as its last line, so the two texts must be equal and not
    // merely similar.
    EXPECT_EQ(program.LastLine(), quoted) << program.LogText();
  }
}

// A file under XDG_CONFIG_HOME is named as the one that is not read, with where it belongs.
TEST_F(DoctorTest, AConfigurationUnderXdgConfigHomeIsPointedOut) {
  const fs::path other = root_ / "elsewhere";
  Write(other / "kartozweb" / "config.json", R"({"AllowedHostDomains": ["localhost"]})");
  // XDG_CONFIG_DIR still points to config_base_, where no file exists. The report must therefore
  // say "absent" even though a usable file lies in the other place.
  const DoctorRun run = Start({}, {"XDG_CONFIG_HOME=" + other.string()});
  EXPECT_THAT(run.output,
              HasSubstr("hint: " + (other / "kartozweb" / "config.json").string() +
                        " is not read: the program takes its directory from XDG_CONFIG_DIR (else "
                        "~/.config), not from XDG_CONFIG_HOME; move the file to " +
                        (config_dir_ / "config.json").string()));
  EXPECT_THAT(run.output, HasSubstr("status: absent"));
  // Without such a file, no hint.
  fs::remove_all(other);
  // The variable is still set here, so it is the file found there that brings up the hint and not
  // the variable alone.
  EXPECT_THAT(Start({}, {"XDG_CONFIG_HOME=" + other.string()}).output,
              Not(HasSubstr("XDG_CONFIG_HOME")));
}

// A data directory that cannot be made is a failure, and no file is promised in it.
TEST_F(DoctorTest, ADataDirectoryThatCannotBeCreatedFails) {
  // Works because SetUp leaves this path free. Creating the data directory below a plain file must
  // then fail, whoever runs the test.
  Write(data_base_, "");  // a file where the base directory should be
  const DoctorRun run = Start({});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output,
              HasSubstr("FAILED (directories): " + data_dir_.string() +
                        " cannot be created: " + data_base_.string() + " is not a directory"));
  EXPECT_THAT(run.output,
              HasSubstr("installation id: none, and the program cannot create the file"));
  EXPECT_THAT(run.output, Not(HasSubstr("creates the file with a new id")));
}

// Not running and not answering are told apart, with the socket path that was tried.
TEST_F(DoctorTest, UnreachablePcscdIsExplainedWithTheSocketPath) {
  const fs::path absent = tmp_.path() / "no-pcscd.comm";
  const fs::path mute = tmp_.path() / "mute.comm";
  Write(mute, "");  // no socket at all, so nothing answers there
  // The right hint depends on the machine: access gives 0 when the daemon's binary is there and
  // may be executed. Both wordings are accepted, each only where it is true.
  const bool installed = ::access("/usr/sbin/pcscd", X_OK) == 0;
  const struct {
    fs::path socket;
    std::string hint;
  } cases[] = {
      {absent, installed
                   ? "hint: pcscd is installed but not running: no socket at " + absent.string()
                   : "hint: pcscd is not installed (Debian package pcscd); the socket tried was " +
                         absent.string()},
      {mute, "hint: something is at " + mute.string() + " but pcscd does not answer there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    const DoctorRun run = Start({}, {"PCSCLITE_CSOCK_NAME=" + c.socket.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(
        run.output,
        HasSubstr("FAILED (smart-card service): pcscd is not reachable: SCardEstablishContext: "));
    EXPECT_THAT(run.output, HasSubstr("\n  " + c.hint));
  }
}

TEST_F(DoctorTest, RejectedConfigurationAndUnreadableStateAreReportedReadOnly) {
  // One wrong type spoils the whole file, valid keys included, as the program decides.
  const std::string config = R"({"AllowedHostDomains": ["localhost"], "AllowedSchemes": "wss"})";
  Write(config_dir_ / "config.json", config);
  Write(data_dir_ / "state.json", "xx");
  // Runs the program's own decoder on the same text, so the expected message is taken from it and
  // follows any change in its wording.
  const auto decoded = app::DecodeConfig(config);
  ASSERT_FALSE(decoded);
  const auto before = Snapshot(root_);

  // The file does allow localhost. That the launch is refused all the same shows that the defaults
  // replace the rejected file as a whole.
  const DoctorRun run = Start({"kartoz:wss://localhost:8443/relay"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Snapshot(root_), before) << "the doctor changed a file";
  EXPECT_THAT(
      run.output,
      HasSubstr("FAILED (configuration): rejected; the program logs: Failed to read config file: " +
                decoded.error() + "\n"));
  EXPECT_THAT(run.output, HasSubstr(std::string("allowed host domains: \"") +
                                    KARTOZWEB_DEFAULT_HOST_DOMAIN + "\""));
  EXPECT_THAT(run.output, HasSubstr("installation id: unreadable ("));
  EXPECT_THAT(run.output, HasSubstr("the program regenerates it at its next start"));
  EXPECT_THAT(
      run.output,
      HasSubstr("FAILED (launch check: allowed host domains): refused; the program would log: "
                "URI host not allowed: wss://localhost:8443/relay\n"));
}

// A FIFO as the configuration must not hold the report, and a link as the state file is
// what the program refuses: both are reported as the program treats them.
TEST_F(DoctorTest, AFifoConfigurationAndALinkedStateFileAreReportedWithoutWaiting) {
  fs::create_directories(config_dir_);
  fs::create_directories(data_dir_);
  ASSERT_EQ(::mkfifo((config_dir_ / "config.json").c_str(), 0600), 0);
  // Holds a state that would decode, so the failure expected below can only come from the link and
  // not from the content.
  Write(tmp_.path() / "elsewhere.json", "{\"UniqueID\":\"abc\"}\n");
  fs::create_symlink(tmp_.path() / "elsewhere.json", data_dir_ / "state.json");

  const DoctorRun run = Start({});

  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output,
              HasSubstr("FAILED (configuration): Failed to read config file: open " +
                        (config_dir_ / "config.json").string() + ": not a regular file"));
  EXPECT_THAT(
      run.output,
      HasSubstr("FAILED (state file): state.json is a symbolic link; the program runs with an "
                "empty installation id"));
}

TEST_F(DoctorTest, RefusedLaunchesNameTheCheckAndTheLine) {
  struct Case {
    std::string uri, check, line;
  };
  const std::string host = KARTOZWEB_DEFAULT_HOST_DOMAIN;
  // Each URI breaks one rule and keeps the others, with the default host domain in use so that the
  // host is not the reason. Only the prefix failure quotes the URI in full; the later checks quote
  // it without "kartoz:". In the port row, 99999 lies above the highest port, 65535.
  const Case cases[] = {
      {"Kartoz:wss://" + host + "/", "scheme prefix", "Bad URI scheme: Kartoz:wss://" + host + "/"},
      {"kartoz:ws://" + host + "/", "allowed schemes",
       "URI scheme not allowed: ws://" + host + "/: ws"},
      {"kartoz:wss://a b/", "URI syntax", "Failed to parse URI: wss://a b/: "},
      {"kartoz:wss://u@" + host + "/", "no user information",
       "URI has user information: wss://u@" + host + "/"},
      {"kartoz:wss://x%2e." + host + "/", "no percent-encoded host",
       "URI host is percent-encoded: wss://x%2e." + host + "/"},
      {"kartoz:wss://" + host + ":99999/", "valid port",
       "URI port not valid: wss://" + host + ":99999/: 99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const DoctorRun run = Start({c.uri});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.output, HasSubstr("FAILED (launch check: " + c.check +
                                      "): refused; the program would log: " + c.line));
    // A refused launch ends the examination of the URI, so no address is shown and nothing is
    // contacted.
    EXPECT_THAT(run.output, Not(HasSubstr("page-channel address")));
  }
}

TEST_F(DoctorTest, Usage) {
  const DoctorRun help = Start({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.output, HasSubstr("Usage: kartozweb-doctor [launch URI]"));
  // Help is printed instead of the report: no section of a normal run may appear.
  EXPECT_THAT(help.output, Not(HasSubstr("Smart-card service")));
  // One launch URI is accepted, so in the second list the argument complained about is the second,
  // "kartoz:b". In both lists that is the last one, which is why back() names it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verbose"}, {"kartoz:a", "kartoz:b"}}) {
    const DoctorRun run = Start(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_THAT(run.output, HasSubstr("unexpected argument: " + args.back()));
  }
}

}  // namespace
}  // namespace kartozweb::doctor
