// Names for the program's threads, so that `top -H`, `ps -L`, a debugger and the tests
// that count threads can tell them apart: "card monitor", "websocket io", and the two that
// live only while they work, "name lookup" and "log clean-up".
#pragma once

#include <pthread.h>

namespace kartozweb::threads {

// Names the calling thread (at most 15 characters are kept). A thread that cannot be
// named works all the same.
inline void NameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace kartozweb::threads
