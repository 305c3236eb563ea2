/*
 * Plays the desktop's side of D-Bus for the window program, then reads and clicks that program as
 * a screen reader and a tray host would. Start exports the objects, takes the bus names and hands
 * the connection to one thread that answers calls. The program's own calls to Embed and
 * RegisterStatusNotifierItem leave its bus names in `app_` and `item_`, which that thread shares
 * with the test's under `mu_`. ScreenReader and TrayHost need those names, and each makes its
 * calls on a connection of its own.
 */
#include "desktop.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ombrix::app::testing {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// Gives the caller a started connection to own, or null. Being marked as a bus client makes it say
// hello to the daemon and get a unique name, without which it could neither own names nor be
// called.
sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

bool Desktop::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

// A failure halfway leaves what was made in `bus_` and `slots_`, and the destructor releases it.
// `address_` is set before the thread starts and not changed later, so GetAddress reads it without
// the lock.
bool Desktop::Start() {
  if (!session_.Start()) return Fail("dbus-daemon is not installed or did not start");
  address_ = session_.address();
  bus_ = Connect(address_);
  if (bus_ == nullptr) return Fail("cannot connect to the test's bus");
  // Static because sd-bus keeps a pointer to the table and makes no copy.
  static const sd_bus_vtable kBus[] = {SD_BUS_VTABLE_START(0),
                                       SD_BUS_METHOD("GetAddress", "", "s", GetAddress, 0),
                                       SD_BUS_VTABLE_END};
  static const sd_bus_vtable kSocket[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Embed", "(so)", "(so)", Embed, 0), SD_BUS_VTABLE_END};
  static const sd_bus_vtable kWatcher[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", RegisterItem, 0),
      SD_BUS_VTABLE_END};
  struct Export {
    const char* path;
    const char* iface;
    const sd_bus_vtable* vtable;
  };
  for (const Export& e :
       {Export{"/org/a11y/bus", "org.a11y.Bus", kBus},
        Export{"/org/a11y/atspi/accessible/root", "org.a11y.atspi.Socket", kSocket},
        Export{"/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kWatcher}}) {
    sd_bus_slot* slot = nullptr;
    // `this` comes back as `data` in the handlers, so the object must stay where it is while the
    // slots live.
    if (sd_bus_add_object_vtable(bus_, &slot, e.path, e.iface, e.vtable, this) < 0) {
      return Fail(std::string("export ") + e.iface);
    }
    slots_.push_back(slot);
  }
  // The names last: whoever sees them finds the objects already there.
  for (const char* name :
       {"org.a11y.Bus", "org.a11y.atspi.Registry", "org.kde.StatusNotifierWatcher"}) {
    // Without flags the request does not queue: a name that somebody else owns is an error at
    // once.
    if (sd_bus_request_name(bus_, name, 0) < 0) return Fail(std::string("own ") + name);
  }
  // From here on the connection is this thread's alone until the destructor has joined it, since
  // sd-bus connections are not thread-safe.
  thread_ = std::thread([this] {
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      // Zero means nothing was pending. The wait is in microseconds, so `stop_` is looked at again
      // after 20ms at the latest.
      if (r == 0) (void)sd_bus_wait(bus_, 20'000);
    }
  });
  return true;
}

Desktop::~Desktop() {
  // The thread has to end before the slots and the connection it uses are released.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

std::string Desktop::accessible_app() {
  std::lock_guard lock(mu_);
  return app_;
}

std::string Desktop::tray_item() {
  std::lock_guard lock(mu_);
  return item_;
}

int Desktop::GetAddress(sd_bus_message* m, void* data, sd_bus_error*) {
  // Hands out the session bus's own address, so the accessibility traffic arrives on the same bus.
  return sd_bus_reply_method_return(m, "s", static_cast<Desktop*>(data)->address_.c_str());
}

int Desktop::Embed(sd_bus_message* m, void* data, sd_bus_error*) {
  const char* name = nullptr;
  const char* path = nullptr;
  int r = sd_bus_message_read(m, "(so)", &name, &path);
  if (r < 0) return r;
  auto* self = static_cast<Desktop*>(data);
  {
    std::lock_guard lock(self->mu_);
    // Copied, because `name` points into the message and is gone with it.
    self->app_ = name;
  }
  // The reply is the caller's parent in the tree: the registry's name and its root object.
  return sd_bus_reply_method_return(m, "(so)", "org.a11y.atspi.Registry",
                                    "/org/a11y/atspi/accessible/root");
}

int Desktop::RegisterItem(sd_bus_message* m, void* data, sd_bus_error*) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  auto* self = static_cast<Desktop*>(data);
  {
    std::lock_guard lock(self->mu_);
    // A later registration replaces an earlier one.
    self->item_ = name;
  }
  return sd_bus_reply_method_return(m, "");
}

BusClient::BusClient(const std::string& address) : bus_(Connect(address)) {}

BusClient::~BusClient() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// Returns a reply that the caller must unref, or null on any error; the error's text is dropped.
sd_bus_message* ScreenReader::Call(const std::string& path, const char* iface, const char* method,
                                   const char* types, ...) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  va_list ap;
  va_start(ap, types);
  int r =
      sd_bus_call_methodv(bus_, app_.c_str(), path.c_str(), iface, method, &err, &reply, types, ap);
  va_end(ap);
  sd_bus_error_free(&err);
  return r < 0 ? nullptr : reply;
}

// Adds each child before its own children. A failed query leaves that field at its default and the
// walk goes on. Depth runs from 0 to 8, so at most nine levels below the root are read, which also
// ends a tree that loops.
void ScreenReader::Walk(const std::string& path, std::vector<Accessible>& out, int depth) {
  sd_bus_message* reply = Call(path, kAccessible, "GetChildren");
  if (reply == nullptr) return;
  std::vector<std::string> children;
  if (sd_bus_message_enter_container(reply, 'a', "(so)") >= 0) {
    const char* name = nullptr;
    const char* child = nullptr;
    while (sd_bus_message_read(reply, "(so)", &name, &child) > 0) children.push_back(child);
    (void)sd_bus_message_exit_container(reply);
  }
  // The paths were copied into `children`, so the reply can go before the calls below.
  sd_bus_message_unref(reply);
  for (const std::string& child : children) {
    Accessible a;
    a.path = child;
    char* s = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_string(bus_, app_.c_str(), child.c_str(), kAccessible, "Name", &err,
                                   &s) >= 0) {
      a.name = s;
    }
    // sd-bus allocated the string; it is still null after a failure, which free accepts.
    free(s);
    sd_bus_error_free(&err);
    if (sd_bus_message* m = Call(child, kAccessible, "GetRoleName")) {
      const char* role = nullptr;
      if (sd_bus_message_read(m, "s", &role) >= 0) a.role = role;
      sd_bus_message_unref(m);
    }
    if (sd_bus_message* m = Call(child, kAccessible, "GetState")) {
      uint32_t lo = 0, hi = 0;
      // The first word holds states 0 to 31, the second 32 to 63: state 40 is bit 8 of `hi`. The
      // cast comes before the shift, as a 32-bit value cannot be shifted by 32.
      if (sd_bus_message_read(m, "au", 2, &lo, &hi) >= 0) a.states = uint64_t(hi) << 32 | lo;
      sd_bus_message_unref(m);
    }
    // The 1 asks for coordinates relative to the window, not the screen.
    if (sd_bus_message* m = Call(child, "org.a11y.atspi.Component", "GetExtents", "u", 1u)) {
      int32_t x = 0, y = 0, w = 0, h = 0;
      if (sd_bus_message_read(m, "(iiii)", &x, &y, &w, &h) >= 0) {
        a.x = x;
        a.y = y;
        a.w = w;
        a.h = h;
      }
      sd_bus_message_unref(m);
    }
    if (a.role == "entry" || a.role == "text") {
      // From offset 0 to -1 is the whole text.
      if (sd_bus_message* m = Call(child, "org.a11y.atspi.Text", "GetText", "ii", 0, -1)) {
        const char* text = nullptr;
        if (sd_bus_message_read(m, "s", &text) >= 0) a.text = text;
        sd_bus_message_unref(m);
      }
    }
    out.push_back(a);
    if (depth < 8) Walk(child, out, depth + 1);
  }
}

std::vector<Accessible> ScreenReader::Tree() {
  std::vector<Accessible> out;
  if (bus_ != nullptr && !app_.empty()) Walk("/org/a11y/atspi/accessible/root", out, 0);
  return out;
}

// Expects the message to stand at an item's struct of id, properties and children, and leaves it
// just behind. The item is stored before its children are read, which gives the flat list its
// order.
void TrayHost::Read(sd_bus_message* m, std::vector<MenuItem>& out) {
  if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") < 0) return;
  MenuItem item;
  (void)sd_bus_message_read(m, "i", &item.id);
  if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      (void)sd_bus_message_read(m, "s", &key);
      char type = 0;
      const char* contents = nullptr;
      // A variant can only be entered with its exact signature, so that is looked up first.
      if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || contents == nullptr) break;
      (void)sd_bus_message_enter_container(m, 'v', contents);
      std::string_view k = key != nullptr ? key : "";
      if (contents[0] == 's') {
        const char* v = nullptr;
        (void)sd_bus_message_read(m, "s", &v);
        if (k == "label") item.label = v;
      } else if (contents[0] == 'b') {
        // sd-bus writes a "b" as an int; a C++ bool would be too small for it.
        int v = 0;
        (void)sd_bus_message_read(m, "b", &v);
        if (k == "visible") item.visible = v != 0;
        if (k == "enabled") item.enabled = v != 0;
      } else if (contents[0] == 'i') {
        int32_t v = 0;
        (void)sd_bus_message_read(m, "i", &v);
        if (k == "toggle-state") item.toggle_state = v;
      } else {
        (void)sd_bus_message_skip(m, contents);
      }
      (void)sd_bus_message_exit_container(m);
      (void)sd_bus_message_exit_container(m);
    }
    (void)sd_bus_message_exit_container(m);
  }
  out.push_back(item);
  if (sd_bus_message_enter_container(m, 'a', "v") >= 0) {
    // Each child is a variant around the same kind of struct, so Read calls itself for it.
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
      Read(m, out);
      (void)sd_bus_message_exit_container(m);
    }
    (void)sd_bus_message_exit_container(m);
  }
  (void)sd_bus_message_exit_container(m);
}

std::vector<MenuItem> TrayHost::Menu() {
  std::vector<MenuItem> out;
  if (bus_ == nullptr || item_.empty()) return out;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Asks for everything below item 0, the root: -1 sets no depth limit, and the last 0 is the
  // length of an empty list of property names, meaning all of them.
  int r = sd_bus_call_method(bus_, item_.c_str(), "/MenuBar", kMenu, "GetLayout", &err, &reply,
                             "iias", 0, -1, 0);
  sd_bus_error_free(&err);
  if (r < 0) return out;
  uint32_t revision = 0;
  // The revision comes before the layout and has to be read to reach it.
  if (sd_bus_message_read(reply, "u", &revision) >= 0) Read(reply, out);
  sd_bus_message_unref(reply);
  return out;
}

bool TrayHost::Click(int id) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // The variant argument takes two values here, its type "i" and the content 0; the last 0 is the
  // timestamp.
  int r = sd_bus_call_method(bus_, item_.c_str(), "/MenuBar", kMenu, "Event", &err, nullptr, "isvu",
                             id, "clicked", "i", 0, 0u);
  sd_bus_error_free(&err);
  return r >= 0;
}

std::string Describe(const std::vector<Accessible>& tree) {
  std::string out;
  for (const Accessible& a : tree) {
    out += a.role + " '" + a.name + "'";
    if (!a.text.empty()) out += " text '" + a.text + "'";
    out += "\n";
  }
  return out;
}

}  // namespace ombrix::app::testing
