// The sd-bus functions a notice needs, taken from libsystemd at run time rather than linked:
// the library and the five it pulls in cost every start of the program, and a notice is
// shown only after a start-up failure or when a SAM session begins.
//
// Threads: System loads once, under the guard of a function-local static; the loaded
// functions are read-only afterwards and any thread may call them.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "errors/expected.hpp"

namespace kartozweb::notify {

class SdBusLibrary {
 public:
  // A fixed name, found by the dynamic loader's own search of the system's library paths;
  // never a path taken from input.
  static constexpr const char* kSoname = "libsystemd.so.0";

  // Loads `soname` and resolves every function below; otherwise the loader's words for
  // what is missing, which name the library.
  static Expected<std::unique_ptr<const SdBusLibrary>, std::string> Load(const char* soname);

  // kSoname, loaded on the first call and kept (or its failure remembered) for the life of
  // the process.
  static const Expected<std::unique_ptr<const SdBusLibrary>, std::string>& System();

  decltype(&sd_bus_open_user) open_user = nullptr;
  decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
  // Variadic: held with its exact prototype, so calls through it are checked as the
  // library's own would be.
  decltype(&sd_bus_message_append) message_append = nullptr;
  decltype(&sd_bus_call_async) call_async = nullptr;
  decltype(&sd_bus_process) process = nullptr;
  decltype(&sd_bus_wait) wait = nullptr;
  decltype(&sd_bus_message_is_method_error) message_is_method_error = nullptr;
  decltype(&sd_bus_message_get_error) message_get_error = nullptr;
  decltype(&sd_bus_message_read_strv) message_read_strv = nullptr;
  decltype(&sd_bus_message_ref) message_ref = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&sd_bus_close_unref) close_unref = nullptr;

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  explicit SdBusLibrary(void* handle) : handle_(handle) {}

  std::unique_ptr<void, Closer> handle_;
};

}  // namespace kartozweb::notify
