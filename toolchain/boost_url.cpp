// Boost.URL, compiled into the programs instead of linked as its shared library. One of its
// sources includes <iostream> though it writes to no stream, and the object that header
// defines in every file including it builds the standard streams and their locale when
// the library loads: half a MiB of libstdc++ resident from the first instant, in programs
// that use neither. Its include guard is set here so that the include is a no-op; the
// stream types it declares operators for come from <istream> and <ostream>.
#include <istream>
#include <ostream>

#ifndef _GLIBCXX_IOSTREAM
// NOLINTNEXTLINE(bugprone-reserved-identifier): the library's own guard, set on purpose
#define _GLIBCXX_IOSTREAM 1
#endif

#include <boost/url/src.hpp>
