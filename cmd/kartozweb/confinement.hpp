// Where start-up ends and the program locks itself in: everything it opens from here on
// lies in its data directory, its configuration directory or the system's libraries and
// settings.
//
// Main thread only, before the components start their threads.
#pragma once

#include "cmd/kartozweb/config.hpp"

namespace kartozweb::app {

// Loads what libraries would load lazily, then confines the process (unless the
// configuration turns that off) and logs what is in force and what the kernel lacks.
void LockIn(const Config& cfg);

}  // namespace kartozweb::app
