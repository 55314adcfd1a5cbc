// The relay's TLS server context from PEM certificate-chain and key files.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "errors/expected.hpp"
#include "relay/config.hpp"

namespace kartozweb::relay {

// TLS 1.2 and 1.3 only. The error text names the file and what is wrong with it.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> MakeTlsContext(
    const TlsFileNames& files);

}  // namespace kartozweb::relay
