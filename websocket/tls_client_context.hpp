// The TLS client context of the process's connections: one for all that are open at once.
//
// Building one loads the trusted roots, and the system's bundle (a few hundred
// certificates) takes tens of milliseconds and most of a MiB of heap to parse. The page
// channel stays open while each SAM session opens its own connection; with a context per
// connection every session paid that again and the process held two copies.
//
// The context is kept only while a connection holds it, so a connection opened after the
// last one closed reads the roots afresh (a trust store replaced meanwhile, say).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "errors/expected.hpp"

namespace kartozweb::websocket {

// The shared context: the trusted roots loaded, the peer verified, the program's TLS floor
// applied. The failure text ("tls: ...") when they cannot be; the next call tries again.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> SharedTlsClientContext();

}  // namespace kartozweb::websocket
