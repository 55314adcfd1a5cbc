#include "notify/desktop_notice.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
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
  Message reply{nullptr, MessageUnref{nullptr}};
  std::string error;  // the daemon's or the bus's error reply, if any
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& answer = *static_cast<Answer*>(userdata);
  answer.arrived = true;
  if (answer.sd->message_is_method_error(reply, nullptr) > 0) {
    const sd_bus_error* error = answer.sd->message_get_error(reply);
    answer.error = std::string(error && error->name ? error->name : "error") +
                   (error && error->message ? std::string(": ") + error->message : std::string());
  } else {
    answer.reply = Message(answer.sd->message_ref(reply), MessageUnref{answer.sd});
  }
  return 0;
}

Expected<Message, std::string> NewCall(const SdBusLibrary& sd, sd_bus* bus, const char* method) {
  sd_bus_message* raw = nullptr;
  int r = sd.message_new_method_call(bus, &raw, "org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", method);
  if (r < 0) return Fail(Reason(method, r));
  return Message(raw, MessageUnref{&sd});
}

// What a call to the daemon can end in besides its reply.
struct CallFailure {
  bool timed_out = false;  // no answer by the deadline, or the bus failed
  std::string text;        // for the log
};

// Sends `call` and runs the bus until its answer arrives or the deadline passes.
Expected<Message, CallFailure> Await(const SdBusLibrary& sd, sd_bus* bus, sd_bus_message* call,
                                     const char* method,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds bound) {
  Answer answer;
  answer.sd = &sd;
  answer.reply = Message(nullptr, MessageUnref{&sd});
  sd_bus_slot* raw_slot = nullptr;
  // The library's own call timeout (0: its default, far longer) never fires first: the
  // deadline below is the one bound, and so the one failure text for a daemon that hangs.
  int r = sd.call_async(bus, &raw_slot, call, OnReply, &answer, 0);
  if (r < 0) return Fail(CallFailure{true, Reason(method, r)});
  Slot slot(raw_slot, SlotUnref{&sd});

  while (!answer.arrived) {
    r = sd.process(bus, nullptr);
    if (answer.arrived) break;
    if (r < 0) return Fail(CallFailure{true, Reason("session bus", r)});
    // Checked after every message, so a bus that keeps sending cannot hold us either. The
    // notice as a whole has the bound, so the text names the notice, whichever call waits.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Fail(
          CallFailure{true, "Notify: no answer within " + std::to_string(bound.count()) + " ms"});
    }
    if (r > 0) continue;
    r = sd.wait(bus, static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    if (r < 0 && r != -EINTR) return Fail(CallFailure{true, Reason("session bus", r)});
  }
  if (!answer.error.empty())
    return Fail(CallFailure{false, std::string(method) + ": " + answer.error});
  return std::move(answer.reply);
}

// Whether the daemon reads bodies as markup: it says so with "body-markup". One that does
// not answer the question, or answers something unreadable, is taken to read markup, so
// that text from outside is never taken for markup.
bool ReadsMarkup(const SdBusLibrary& sd, sd_bus_message* reply) {
  char** capabilities = nullptr;
  if (sd.message_read_strv(reply, &capabilities) < 0) return true;
  bool markup = false;
  // An empty list may come as no list at all.
  for (char** c = capabilities; c != nullptr && *c != nullptr; ++c) {
    markup = markup || std::string_view(*c) == "body-markup";
    std::free(*c);
  }
  std::free(capabilities);
  return markup;
}

Expected<Message, std::string> NotifyCall(const SdBusLibrary& sd, sd_bus* bus, const Notice& notice,
                                          bool markup) {
  auto call = NewCall(sd, bus, "Notify");
  if (!call) return call;
  // app name, replaces id, icon, summary, body, no actions, no hints, the daemon's own
  // expiry.
  const std::string body = markup ? EscapeMarkup(notice.body) : notice.body;
  int r = sd.message_append(call->get(), "susssasa{sv}i", "kartozweb", std::uint32_t{0}, "",
                            notice.summary.c_str(), body.c_str(), 0, 0, std::int32_t{-1});
  if (r < 0) return Fail(Reason("Notify", r));
  return call;
}

constexpr const char* kNoSessionBus =
    "no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set";

// sd-bus finds the user's bus through these two variables only; with neither, it has no
// address to try.
bool SessionBusNamed() {
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
         std::getenv("XDG_RUNTIME_DIR") != nullptr;
}

}  // namespace

std::optional<std::string> Show(const Notice& notice, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Without a bus to reach, the library (and the five it pulls in, about 1.1 MB resident)
  // would be mapped only to say so.
  if (!SessionBusNamed()) return kNoSessionBus;
  // Loaded here, on the first notice, so that a run without one never pays for it.
  const auto& library = SdBusLibrary::System();
  if (!library) return "desktop notices unavailable: " + library.error();
  const SdBusLibrary& sd = **library;
  sd_bus* raw = nullptr;
  // Connects without waiting; authentication and the bus's greeting go on below, under
  // the same deadline as the calls.
  int r = sd.open_user(&raw);
  if (r == -ENOMEDIUM) return kNoSessionBus;
  if (r < 0) return Reason("session bus", r);
  Bus bus(raw, BusCloser{&sd});

  auto question = NewCall(sd, bus.get(), "GetCapabilities");
  if (!question) return std::move(question).error();
  bool markup = true;
  // An error answer (no daemon, one without the method) leaves the notice to Notify, whose
  // own answer is the one to log.
  if (auto capabilities =
          Await(sd, bus.get(), question->get(), "GetCapabilities", deadline, bound)) {
    markup = ReadsMarkup(sd, capabilities->get());
  } else if (capabilities.error().timed_out) {
    return capabilities.error().text;
  }
  auto call = NotifyCall(sd, bus.get(), notice, markup);
  if (!call) return std::move(call).error();
  if (auto reply = Await(sd, bus.get(), call->get(), "Notify", deadline, bound); !reply) {
    return reply.error().text;
  }
  return std::nullopt;
}

}  // namespace kartozweb::notify
