#include "cmd/kartozweb/launch.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "textform/concat.hpp"

namespace kartozweb::app {
namespace {

// Some browsers hand over "prefix:///wss:/host/path": the slashes of "wss://" migrate to
// the front. Undo that; anything else is left as it came.
std::string UndoTripleSlash(std::string_view rest) {
  if (!rest.starts_with("///")) return std::string(rest);
  rest.remove_prefix(3);
  const std::size_t at = rest.find(":/");
  if (at == std::string_view::npos || rest.find("://") != std::string_view::npos) {
    return std::string(rest);
  }
  std::string out;
  out.reserve(rest.size() + 1);
  out.append(rest.substr(0, at + 1));
  out.push_back('/');
  out.append(rest.substr(at + 1));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Expected<std::string, std::string> checkLaunch(const std::vector<std::string>& argv,
                                               const config& cfg) {
  if (argv.size() < 2) return Fail(std::string("Expected argument"));
  const std::string& launch_uri = argv[1];
  if (!launch_uri.starts_with(cfg.SchemePrefix)) {
    return Fail(textform::Concat("Bad URI scheme: ", launch_uri));
  }
  std::string address = UndoTripleSlash(std::string_view(launch_uri).substr(cfg.SchemePrefix.size()));

  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) {
    return Fail(textform::Concat("Failed to parse URI: ", address, ": ", parsed.error().message()));
  }
  const std::string scheme = Lower(parsed->scheme());
  if (!cfg.isAllowedScheme(scheme)) {
    return Fail(textform::Concat("URI scheme not allowed: ", address, ": ", scheme));
  }
  if (scheme.empty()) return Fail(textform::Concat("URI is not absolute: ", address));
  if (!cfg.isAllowedHostDomain(parsed->encoded_host_and_port())) {
    return Fail(textform::Concat("URI host not allowed: ", address));
  }
  return address;
}

}  // namespace kartozweb::app
