// The system dark-mode setting on Linux: the desktop portal's "color-scheme" value
// (org.freedesktop.appearance), read over the session bus. 1 means the user prefers dark;
// 0 (no preference), 2 (prefers light), no portal or no bus read as light.
#include <systemd/sd-bus.h>

#include <cstdint>

#include "design/theme/platform.h"

namespace ombrix::design::theme {
namespace {

constexpr uint64_t kCallTimeoutUsec = 1'000'000;

// One session-bus connection per thread, opened on first use and again after a failure.
class Bus {
 public:
  ~Bus() { Close(); }
  sd_bus* Get() {
    if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) Close();
    if (bus_ == nullptr && sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    return bus_;
  }
  void Close() { bus_ = sd_bus_flush_close_unref(bus_); }

 private:
  sd_bus* bus_ = nullptr;
};

// Calls `method` of the portal's Settings interface; the reply holds a variant.
sd_bus_message* CallSettings(sd_bus* bus, const char* method) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop",
                                         "/org/freedesktop/portal/desktop",
                                         "org.freedesktop.portal.Settings", method);
  if (r >= 0) r = sd_bus_message_append(call, "ss", "org.freedesktop.appearance", "color-scheme");
  if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  return r >= 0 ? reply : nullptr;
}

// Reads the number in a reply of ReadOne ("v" holding "u") or of the older Read, whose value
// some portals wrap in a second variant.
bool ColorScheme(sd_bus_message* reply, uint32_t* value) {
  for (int depth = 0; depth < 2; ++depth) {
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, nullptr, &contents) < 0 || contents == nullptr) {
      return false;
    }
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, contents) < 0) return false;
    if (contents[0] == SD_BUS_TYPE_UINT32 && contents[1] == '\0') {
      return sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, value) >= 0;
    }
  }
  return false;
}

}  // namespace

bool ReadSystemDark() {
  thread_local Bus bus;
  sd_bus* b = bus.Get();
  if (b == nullptr) return false;
  uint32_t scheme = 0;
  bool ok = false;
  for (const char* method : {"ReadOne", "Read"}) {
    sd_bus_message* reply = CallSettings(b, method);
    if (reply == nullptr) continue;
    ok = ColorScheme(reply, &scheme);
    sd_bus_message_unref(reply);
    if (ok) break;
  }
  if (!ok && sd_bus_is_open(b) <= 0) bus.Close();
  return ok && scheme == 1;
}

}  // namespace ombrix::design::theme
