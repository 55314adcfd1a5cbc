#include "notify/desktop_notice.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "errors/expected.hpp"
#include "notify/markup.hpp"
#include "notify/sd_bus_library.hpp"

namespace kartozweb::notify {
namespace {

// Closed without flushing: a flush waits for the peer, and nothing is left to deliver.
struct BusCloser {
  const SdBusLibrary* sd;
  void operator()(sd_bus* bus) const { sd->close_unref(bus); }
};
struct MessageUnref {
  const SdBusLibrary* sd;
  void operator()(sd_bus_message* message) const { sd->message_unref(message); }
};
struct SlotUnref {
  const SdBusLibrary* sd;
  void operator()(sd_bus_slot* slot) const { sd->slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

std::string Reason(const char* step, int negative_errno) {
  return std::string(step) + ": " + std::system_category().message(-negative_errno);
}

// Filled in by the reply handler.
struct Answer {
  const SdBusLibrary* sd = nullptr;
  bool arrived = false;
  std::string error;  // the daemon's or the bus's error reply, if any
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& answer = *static_cast<Answer*>(userdata);
  answer.arrived = true;
  if (answer.sd->message_is_method_error(reply, nullptr) > 0) {
    const sd_bus_error* error = answer.sd->message_get_error(reply);
    answer.error = std::string("Notify: ") + (error && error->name ? error->name : "error") +
                   (error && error->message ? std::string(": ") + error->message : std::string());
  }
  return 0;
}

Expected<Message, std::string> NotifyCall(const SdBusLibrary& sd, sd_bus* bus, const Notice& notice) {
  sd_bus_message* raw = nullptr;
  int r = sd.message_new_method_call(bus, &raw, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
  if (r < 0) return Fail(Reason("Notify", r));
  Message call(raw, MessageUnref{&sd});
  // app name, replaces id, icon, summary, body, no actions, no hints, the daemon's own
  // expiry.
  const std::string body = EscapeMarkup(notice.body);
  r = sd.message_append(call.get(), "susssasa{sv}i", "kartozweb", std::uint32_t{0}, "", notice.summary.c_str(),
                        body.c_str(), 0, 0, std::int32_t{-1});
  if (r < 0) return Fail(Reason("Notify", r));
  return call;
}

}  // namespace

std::optional<std::string> Show(const Notice& notice, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Loaded here, on the first notice, so that a run without one never pays for it.
  const auto& library = SdBusLibrary::System();
  if (!library) return "desktop notices unavailable: " + library.error();
  const SdBusLibrary& sd = **library;
  sd_bus* raw = nullptr;
  // Connects without waiting; authentication and the bus's greeting go on below, under
  // the same deadline as the call.
  int r = sd.open_user(&raw);
  if (r == -ENOMEDIUM) return "no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set";
  if (r < 0) return Reason("session bus", r);
  Bus bus(raw, BusCloser{&sd});

  auto call = NotifyCall(sd, bus.get(), notice);
  if (!call) return std::move(call).error();
  Answer answer;
  answer.sd = &sd;
  sd_bus_slot* raw_slot = nullptr;
  // The library's own call timeout (0: its default, far longer) never fires first: the
  // deadline below is the one bound, and so the one failure text for a daemon that hangs.
  r = sd.call_async(bus.get(), &raw_slot, call->get(), OnReply, &answer, 0);
  if (r < 0) return Reason("Notify", r);
  Slot slot(raw_slot, SlotUnref{&sd});

  while (!answer.arrived) {
    r = sd.process(bus.get(), nullptr);
    if (answer.arrived) break;
    if (r < 0) return Reason("session bus", r);
    // Checked after every message, so a bus that keeps sending cannot hold us either.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return "Notify: no answer within " + std::to_string(bound.count()) + " ms";
    }
    if (r > 0) continue;
    r = sd.wait(bus.get(), static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    if (r < 0 && r != -EINTR) return Reason("session bus", r);
  }
  if (!answer.error.empty()) return std::move(answer.error);
  return std::nullopt;
}

}  // namespace kartozweb::notify
