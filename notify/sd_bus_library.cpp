#include "notify/sd_bus_library.hpp"

#include <dlfcn.h>

namespace kartozweb::notify {
namespace {

// dlerror's text names the file and what went wrong; it is thread-local, so it is the one
// for this thread's last call.
std::string LoaderError(const char* soname) {
  const char* text = dlerror();
  return text ? std::string(text) : std::string(soname) + ": cannot be loaded";
}

template <class Function>
bool Resolve(void* handle, const char* name, Function& function) {
  dlerror();  // a symbol may legitimately be null; only a fresh error tells a missing one
  void* address = dlsym(handle, name);
  if (address == nullptr) return false;
  function = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

void SdBusLibrary::Closer::operator()(void* handle) const { dlclose(handle); }

Expected<std::unique_ptr<const SdBusLibrary>, std::string> SdBusLibrary::Load(const char* soname) {
  // RTLD_LOCAL: its symbols stay out of the global scope, where they could satisfy some
  // other library's lookups.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(LoaderError(soname));
  std::unique_ptr<SdBusLibrary> library(new SdBusLibrary(handle));
  auto& l = *library;
  const bool resolved =
      Resolve(handle, "sd_bus_open_user", l.open_user) &&
      Resolve(handle, "sd_bus_message_new_method_call", l.message_new_method_call) &&
      Resolve(handle, "sd_bus_message_append", l.message_append) &&
      Resolve(handle, "sd_bus_call_async", l.call_async) &&
      Resolve(handle, "sd_bus_process", l.process) && Resolve(handle, "sd_bus_wait", l.wait) &&
      Resolve(handle, "sd_bus_message_is_method_error", l.message_is_method_error) &&
      Resolve(handle, "sd_bus_message_get_error", l.message_get_error) &&
      Resolve(handle, "sd_bus_message_read_strv", l.message_read_strv) &&
      Resolve(handle, "sd_bus_message_ref", l.message_ref) &&
      Resolve(handle, "sd_bus_message_unref", l.message_unref) &&
      Resolve(handle, "sd_bus_slot_unref", l.slot_unref) &&
      Resolve(handle, "sd_bus_close_unref", l.close_unref);
  if (!resolved) return Fail(LoaderError(soname));
  return std::unique_ptr<const SdBusLibrary>(std::move(library));
}

const Expected<std::unique_ptr<const SdBusLibrary>, std::string>& SdBusLibrary::System() {
  static const auto library = Load(kSoname);
  return library;
}

}  // namespace kartozweb::notify
