// The packaged balancer examples (packaging/relay/nginx-relay.conf, haproxy-relay.cfg) with
// a test's port, certificate and two instances; every place a test changes must be in the
// example, so that what runs in the test is what the package ships.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kartozweb::testing {

// The content of nginx's http block, listening on 127.0.0.1:port with TLS.
std::string NginxExample(std::uint16_t port, std::uint16_t first, std::uint16_t second);
// Everything after HAProxy's global section, listening on 127.0.0.1:port with TLS from
// `pem` (certificate, then key).
std::string HaproxyExample(std::uint16_t port, std::uint16_t first, std::uint16_t second,
                           const std::filesystem::path& pem);

}  // namespace kartozweb::testing
