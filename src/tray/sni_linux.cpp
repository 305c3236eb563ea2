/*
 * Exports one tray icon and its menu on a D-Bus connection and serves them from a single thread.
 * The tray calls the Menu methods from any thread; they change a model under mu_, set a changed
 * flag and write to an eventfd, and Loop turns the flags into signals. The desktop then calls back
 * for pixmaps, tooltip and layout, which static handlers read from the model under the same lock.
 * Clicks travel the other way, from the handlers into the tray, with mu_ released. The destructor
 * joins the thread before it closes the bus.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tray/sni.h"

namespace ombrix::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// One menu entry; the kind flags select which properties AppendProperties writes, and children
// keeps the display order.
struct Node {
  ItemId parent = kTopLevel;
  bool separator = false, submenu = false, check = false;
  std::string title;
  bool disabled = false, checked = false, visible = true;
  std::vector<ItemId> children;
};

struct Pixmap {
  int size = 0;
  std::vector<uint8_t> argb;  // network byte order
};

// dbusmenu reads "_" as the mark of an access key; a literal one is doubled.
std::string MenuLabel(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// StatusNotifier is the side for the owner, Menu the side for the tray. The bus connection belongs
// to the thread running Start until Loop begins, then to the bus thread alone, and to the
// destructor after the join.
class Notifier final : public StatusNotifier, public Menu {
 public:
  explicit Notifier(Tray& tray) : tray_(tray) { nodes_[kTopLevel].submenu = true; }

  // The flag is set, the thread woken and joined, and only then are slots and bus released, since
  // Loop uses the bus without a lock. A Start that stopped half-way is covered too: thread, bus
  // and eventfd may each be missing. It must not run on the bus thread, which would then join
  // itself.
  ~Notifier() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  base::Error Start(const std::string& address, bool refresh) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return base::Errorf("tray: eventfd: {}", std::strerror(errno));
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_user(&bus_);
    } else {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
      // Marks the connection as one to a bus daemon, so that sd-bus says hello and gets a unique
      // name; the given address would otherwise be treated as a direct peer.
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r < 0) return base::Errorf("tray: session bus: {}", std::strerror(-r));
    // The process id tells programs apart. The trailing 1 is fixed, so a second item of this
    // process on the same bus could not get the name.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    OMBRIX_RETURN_IF_ERROR(Check(sd_bus_request_name(bus_, name_.c_str(), 0), "request name"));
    sd_bus_slot* slot = nullptr;
    OMBRIX_RETURN_IF_ERROR(Check(
        sd_bus_add_object_vtable(bus_, &slot, kItemPath, kItemInterface, kItemVtable, this),
        "export item"));
    slots_.push_back(slot);
    OMBRIX_RETURN_IF_ERROR(Check(
        sd_bus_add_object_vtable(bus_, &slot, kMenuPath, kMenuInterface, kMenuVtable, this),
        "export menu"));
    slots_.push_back(slot);
    // The watch is set before the first registration below, so a watcher that starts in between is
    // noticed. Signals that arrive during Start wait in the queue until Loop handles them.
    OMBRIX_RETURN_IF_ERROR(Check(
        sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", OnOwnerChanged, this),
        "watch the watcher"));
    slots_.push_back(slot);
    // The menu is built before the item is announced, so the host's first GetLayout finds it in
    // place. It also comes after the last step that returns an error, so a refused Start does not
    // leave the tray with this menu.
    tray_.Build(*this, refresh);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // A missing watcher is no error: the item stays exported, registered() gives false, and
    // OnOwnerChanged tries again when one appears.
    registered_ = sd_bus_call_method(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                     "RegisterStatusNotifierItem", &err, nullptr, "s",
                                     name_.c_str()) >= 0;
    sd_bus_error_free(&err);
    thread_ = std::thread([this] { Loop(); });
    return {};
  }

  std::string name() const override { return name_; }
  bool registered() const override { return registered_; }

  // Menu, from the tray under its lock on any thread: the model changes here, the signals go
  // out on the bus thread.
  void SetIcon(const std::string& ico) override {
    // Decoding is done before the lock is taken, so the bus thread isn't held up. An image that
    // can't be decoded is skipped; if the container itself is unreadable, the list ends up empty.
    std::vector<Pixmap> pixmaps;
    auto images = ParseIco(ico);
    if (images.ok()) {
      for (const IconImage& im : *images) {
        auto px = DecodePng(im.png);
        if (!px.ok()) continue;
        Pixmap p{px->width, {}};
        p.argb.reserve(px->rgba.size());
        for (size_t i = 0; i + 3 < px->rgba.size(); i += 4) {
          // RGBA to ARGB: 0, 106, 132, 255 becomes 255, 0, 106, 132.
          p.argb.insert(p.argb.end(),
                        {px->rgba[i + 3], px->rgba[i], px->rgba[i + 1], px->rgba[i + 2]});
        }
        pixmaps.push_back(std::move(p));
      }
    }
    std::lock_guard lock(mu_);
    pixmaps_ = std::move(pixmaps);
    icon_changed_ = true;
    Wake();
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
    tooltip_changed_ = true;
    Wake();
  }
  ItemId AddItem(const std::string& title, const std::string&, bool submenu) override {
    Node n;
    n.title = title;
    n.submenu = submenu;
    return Add(kTopLevel, std::move(n));
  }
  ItemId AddCheck(ItemId parent, const std::string& title, const std::string&,
                  bool checked) override {
    Node n;
    n.check = true;
    n.title = title;
    n.checked = checked;
    return Add(parent, std::move(n));
  }
  void AddSeparator(ItemId parent) override {
    Node n;
    n.separator = true;
    (void)Add(parent, std::move(n));
  }
  void SetItem(ItemId id, const std::string& title, bool disabled, bool checked) override {
    std::lock_guard lock(mu_);
    // id must come from an earlier Add: for another id the map would make a new node that is in no
    // list of children.
    Node& n = nodes_[id];
    n.title = title;
    n.disabled = disabled;
    n.checked = checked;
    Changed();
  }
  void SetVisible(ItemId id, bool visible) override {
    std::lock_guard lock(mu_);
    nodes_[id].visible = visible;
    Changed();
  }

 private:
  // sd-bus returns a negative errno value instead of setting errno, hence -r.
  static base::Error Check(int r, const char* what) {
    if (r >= 0) return {};
    return base::Errorf("tray: {}: {}", what, std::strerror(-r));
  }

  // Takes mu_ itself, so it must not be called with the lock held. Ids count up from 1, 0 being
  // the root. The parent must have been added before, which keeps the nodes a tree for
  // AppendNode's recursion.
  ItemId Add(ItemId parent, Node n) {
    std::lock_guard lock(mu_);
    ItemId id = ++last_;
    n.parent = parent;
    nodes_[id] = std::move(n);
    nodes_[parent].children.push_back(id);
    Changed();
    return id;
  }
  void Changed() {  // under mu_
    // Several changes made before the thread wakes end in one LayoutUpdated with the latest
    // number.
    ++revision_;
    layout_changed_ = true;
    Wake();
  }
  void Wake() {
    // The eventfd only says that something happened; what it was stands in the flags, which is why
    // callers set them first. A failed write is ignored: with a full counter the descriptor is
    // readable anyway.
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  // The bus thread: sends signals for what changed, lets sd-bus handle its messages, then sleeps
  // until the bus, the eventfd or an sd-bus deadline needs it. It ends when stop_ is set, poll
  // fails or the connection breaks.
  void Loop() {
    for (;;) {
      bool icon = false, tip = false, layout = false;
      uint32_t revision = 0;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        // Swapping with false takes each flag and clears it in one step under the lock. The
        // signals go out after the release; a change made meanwhile sets its flag and the eventfd
        // again for the next round.
        std::swap(icon, icon_changed_);
        std::swap(tip, tooltip_changed_);
        std::swap(layout, layout_changed_);
        revision = revision_;
      }
      if (icon) (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", "");
      if (tip) (void)sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
      if (layout) {
        (void)sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui",
                                 revision, int32_t(0));
      }
      // Runs until sd-bus has nothing left, because messages already read into its buffers
      // wouldn't make the descriptor readable again. The handlers run inside this call, on this
      // thread.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0},
                       {wake_fd_, POLLIN, 0}};
      uint64_t until = 0;
      int timeout = -1;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
        // The deadline is absolute, in microseconds of the monotonic clock, and the wait is
        // rounded up to milliseconds: 1500 µs left gives 2. Rounding down would wake too early and
        // spin until the deadline.
        timeout = until <= now ? 0 : int((until - now + 999) / 1000);
      }
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      // Reading resets the counter. The flags are looked at after it, at the top of the loop, so a
      // change made before the read isn't lost.
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t n = 0;
        (void)!read(wake_fd_, &n, sizeof(n));
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
    }
  }

  // --- StatusNotifierItem ---

  static int String(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                    void*, sd_bus_error*) {
    std::string_view p = property;
    const char* v = p == "Category"  ? "ApplicationStatus"
                    : p == "Id"      ? "ombrix-connect"
                    : p == "Title"   ? "Ombrix Connect"
                    : p == "Status"  ? "Active"
                                     : "";
    return sd_bus_message_append(reply, "s", v);
  }
  static int Zero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
    return sd_bus_message_append(reply, "i", int32_t(0));
  }
  static int False(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }
  static int MenuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }
  // After a failure r stays negative and the later steps are skipped; the other reply builders
  // here work the same way. For the item's own pixmaps_ the caller holds mu_.
  static int AppendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& pixmaps) {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const Pixmap& p : pixmaps) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(m, "ii", int32_t(p.size), int32_t(p.size));
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  static int IconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* data, sd_bus_error*) {
    auto* self = static_cast<Notifier*>(data);
    std::lock_guard lock(self->mu_);
    return AppendPixmaps(reply, self->pixmaps_);
  }
  static int NoPixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void*, sd_bus_error*) {
    return AppendPixmaps(reply, {});
  }
  // (icon name, icon pixmaps, title, description): the first line as the title, the rest below.
  static int ToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* data, sd_bus_error*) {
    auto* self = static_cast<Notifier*>(data);
    std::string text;
    {
      std::lock_guard lock(self->mu_);
      text = self->tooltip_;
    }
    // "Online\nServer 1" becomes the title "Online" and the description "Server 1"; without a line
    // break the whole text is the title.
    size_t nl = text.find('\n');
    std::string title = text.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = AppendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", title.c_str(), rest.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static int Activate(sd_bus_message* m, void* data, sd_bus_error*) {
    // mu_ must be free here: the tray may call Menu methods in turn, and those take mu_, so
    // holding it would deadlock. The same goes for Clicked in Event and EventGroup.
    static_cast<Notifier*>(data)->tray_.IconClicked();
    return sd_bus_reply_method_return(m, "");
  }
  static int Ignore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  // --- dbusmenu ---

  // One item with its properties and, `depth` levels down (-1: all), its children. Under mu_.
  int AppendNode(sd_bus_message* m, ItemId id, int depth) {
    const Node& n = nodes_[id];
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", int32_t(id));
    if (r >= 0) r = AppendProperties(m, id);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Depth 1 lists the children with empty child lists of their own, since they get depth 0; a
    // negative depth is passed on unchanged and never reaches 0. The array is written even when
    // empty because the signature demands it.
    if (depth != 0) {
      for (ItemId c : n.children) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = AppendNode(m, c, depth < 0 ? depth : depth - 1);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  int AppendProperties(sd_bus_message* m, ItemId id) {
    const Node& n = nodes_[id];
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    // Writes one key with its value in a variant. type is both the variant's signature and the
    // format of the append, so value must have the C type that format reads; for "b" that is int,
    // hence the casts.
    auto entry = [&](const char* key, const char* type, auto value) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", key);
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
      if (r >= 0) r = sd_bus_message_append(m, type, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    };
    // The root is only a container: it gets no label or state, just children-display.
    if (id != kTopLevel) {
      if (n.separator) {
        entry("type", "s", "separator");
      } else {
        std::string label = MenuLabel(n.title);
        entry("label", "s", label.c_str());
      }
      entry("enabled", "b", int(!n.disabled));
      entry("visible", "b", int(n.visible));
      if (n.check) {
        entry("toggle-type", "s", "checkmark");
        entry("toggle-state", "i", int32_t(n.checked ? 1 : 0));
      }
    }
    if (n.submenu) entry("children-display", "s", "submenu");
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  static int GetLayout(sd_bus_message* m, void* data, sd_bus_error* e) {
    auto* self = static_cast<Notifier*>(data);
    // The call's third argument, the list of wanted property names, isn't read; the reply carries
    // whatever AppendProperties writes.
    int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    {
      // Revision and tree are read under one lock, so that the number fits the layout sent with
      // it.
      std::lock_guard lock(self->mu_);
      // This test also keeps nodes_[id] in AppendNode from inserting an empty node.
      if (self->nodes_.count(parent) == 0) {
        sd_bus_message_unref(reply);
        return sd_bus_error_set(e, "com.canonical.dbusmenu.Error.UnknownId", "no such item");
      }
      r = sd_bus_message_append(reply, "u", self->revision_);
      if (r >= 0) r = self->AppendNode(reply, parent, depth);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int GetGroupProperties(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Notifier*>(data);
    const void* ids = nullptr;
    size_t bytes = 0;
    int r = sd_bus_message_read_array(m, 'i', &ids, &bytes);
    if (r < 0) return r;
    std::vector<int32_t> want(static_cast<const int32_t*>(ids),
                              static_cast<const int32_t*>(ids) + bytes / sizeof(int32_t));
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    {
      std::lock_guard lock(self->mu_);
      r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
      for (int32_t id : want) {
        // Unknown ids are left out of the answer, unlike in GetLayout, where they are an error.
        if (self->nodes_.count(id) == 0) continue;
        if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", id);
        if (r >= 0) r = self->AppendProperties(reply, id);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int Event(sd_bus_message* m, void* data, sd_bus_error*) {
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    bool clicked = std::string_view(event) == "clicked";
    // The reply goes first, so the host need not wait for what the tray does on a click. Other
    // events are just acknowledged.
    r = sd_bus_reply_method_return(m, "");
    if (clicked) static_cast<Notifier*>(data)->tray_.Clicked(id);
    return r;
  }
  static int EventGroup(sd_bus_message* m, void* data, sd_bus_error*) {
    std::vector<int32_t> clicked;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Entering a struct returns 0 at the end of the array and a negative value on failure.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      r = sd_bus_message_read(m, "is", &id, &event);
      if (r >= 0 && std::string_view(event) == "clicked") clicked.push_back(id);
      // The rest of the struct has to be consumed, or leaving the container fails.
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    r = sd_bus_reply_method_return(m, "ai", 0);
    // Clicks are delivered after the whole list has been read, so a call that fails to parse
    // triggers none.
    for (int32_t id : clicked) static_cast<Notifier*>(data)->tray_.Clicked(id);
    return r;
  }
  static int AboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    // False: the host needs no fresh layout, since changes are announced by LayoutUpdated.
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int AboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }
  static int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "u", uint32_t(3));
  }
  static int MenuString(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s",
                                 std::string_view(property) == "TextDirection" ? "ltr" : "normal");
  }
  static int NoPaths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  // A watcher that starts after the item (the desktop's tray host restarting) takes it again.
  static int OnOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Notifier*>(data);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // The match covers each name on the bus, so others are dropped here; an empty new owner means
    // that the watcher went away. The call that follows is asynchronous because waiting for its
    // reply would stop the loop.
    if (std::string_view(name) != kWatcher || std::string_view(new_owner).empty()) return 0;
    (void)sd_bus_call_method_async(self->bus_, nullptr, kWatcher, "/StatusNotifierWatcher",
                                   kWatcher, "RegisterStatusNotifierItem", OnRegistered, self,
                                   "s", self->name_.c_str());
    return 0;
  }
  static int OnRegistered(sd_bus_message* m, void* data, sd_bus_error*) {
    if (!sd_bus_message_is_method_error(m, nullptr)) static_cast<Notifier*>(data)->registered_ = true;
    return 0;
  }

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  Tray& tray_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::string name_;
  std::atomic<bool> registered_{false};
  int wake_fd_ = -1;
  std::thread thread_;

  // Guards the fields that follow.
  std::mutex mu_;
  bool stop_ = false;
  std::map<ItemId, Node> nodes_;
  ItemId last_ = 0;
  uint32_t revision_ = 1;
  bool icon_changed_ = false, tooltip_changed_ = false, layout_changed_ = false;
  std::vector<Pixmap> pixmaps_;
  std::string tooltip_;
};

// Each handler gets the Notifier itself as its data, since the offset is 0 and Start passes this.
// Clients may cache properties marked constant, so their getters must keep giving the same value;
// icon and tooltip do change, which Loop announces by NewIcon and NewToolTip.
const sd_bus_vtable Notifier::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", Zero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", IconPixmap, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("AttentionIconName", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", NoPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", String, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", ToolTip, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("ItemIsMenu", "b", False, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", MenuPath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", Activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", Ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", Ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// sd-bus compares a call's arguments with the signature given here before it runs the handler, so
// a signature and the reads in its handler have to be changed together.
const sd_bus_vtable Notifier::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", Version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", MenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", MenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", NoPaths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, 0),
    SD_BUS_METHOD("Event", "isvu", "", Event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// If Start fails, n goes out of scope and its destructor releases whatever was set up. The caller
// gets just the StatusNotifier side; the tray got the Menu side in Start.
base::Result<std::unique_ptr<StatusNotifier>> StartStatusNotifier(Tray& tray,
                                                                   const std::string& bus_address,
                                                                   bool refresh) {
  auto n = std::make_unique<Notifier>(tray);
  OMBRIX_RETURN_IF_ERROR(n->Start(bus_address, refresh));
  return std::unique_ptr<StatusNotifier>(std::move(n));
}

}  // namespace ombrix::tray
