// What a page may send through the relay. The check reads a message the way kartozweb
// reads it (keys without regard to letter case, the last of duplicate keys wins, exactly one
// JSON value), so the method and endpoint judged here are the ones the helper would act on.
// Pure: the fuzz target calls it directly.
#pragma once

#include <cstddef>
#include <string_view>

#include "relay/policy.hpp"

namespace kartozweb::relay {

// kartozweb's own limit on messages from its relay.
inline constexpr std::size_t kPageMessageLimit = 10240;

enum class PageVerdict {
  Forward,
  TooBig,      // over kPageMessageLimit
  NotAllowed,  // not one JSON object with a string method; STATE; an endpoint request without a
               // string endpoint
  EndpointNotAllowed,  // SAMSERVER_ENDPOINT outside the policy
};

struct PageCheck {
  PageVerdict verdict = PageVerdict::Forward;
  std::string_view why;  // a fixed text for the log line; never the message's contents
};

PageCheck CheckPageMessage(std::string_view message, const EndpointPolicy& policy);

}  // namespace kartozweb::relay
