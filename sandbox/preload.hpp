// What libraries load on first use, loaded now: once a program is locked in, a file it did
// not need at start-up may be out of reach. OpenSSL's configuration, providers and error
// texts; the name lookup's modules and configuration; the time zone.
#pragma once

namespace kartozweb::sandbox {

void PreloadLazyLoads();

}  // namespace kartozweb::sandbox
