// Boost.JSON, compiled into the programs instead of linked as its shared library: one
// library fewer for the loader to find, map and relocate at every start, and only the
// parts the programs call are kept (the lean link leaves out the rest), where the shared
// library keeps all of its text and data mapped. Unlike Boost.URL's, its sources include
// no <iostream>, so nothing here sets up the standard streams (tests/footprint checks it).
#include <boost/json/src.hpp>
