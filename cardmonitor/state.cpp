/*
 * Maps a State to its fixed name; with no default case, compilers can warn when a new enumerator
 * is left out.
 */
#include "cardmonitor/state.hpp"

#include "logging/logger.hpp"

namespace kartozweb::cardmonitor {

std::string_view String(State state) {
  switch (state) {
    case State::Initial: return "Initial";
    case State::ReaderDisconnected: return "ReaderDisconnected";
    case State::NoCard: return "NoCard";
    case State::Ready: return "Ready";
  }
  logging::Fatal("cardmonitor: impossible state");
}

}  // namespace kartozweb::cardmonitor
