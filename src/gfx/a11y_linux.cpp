// AT-SPI2 over D-Bus: the application (root), its window and one accessible object per semantic
// node of the last frame, served by a thread of the bridge's own from a snapshot that the frame
// thread replaces.
#include <atspi/atspi-constants.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "gfx/a11y.h"

namespace ombrix::gfx {
namespace {

// Answers D-Bus calls from assistive tools about the frame last handed to Publish, and collects
// what those tools ask for. Publish copies the frame under `mu_`. Start connects, exports the
// interface tables, registers the application and only then starts the thread running Loop, which
// dispatches each incoming call through a find callback to a static handler. A handler turns the
// object path into an id, looks the node up under `mu_` and replies. Activation and focus calls
// travel the other way: they are queued with the widget's tag, `wake_` is called, and the frame
// thread collects them with TakeRequests and passes them to ApplyRequests.
constexpr const char* kPrefix = "/org/a11y/atspi/accessible";
// Ids are positions, not identities: node i of the snapshot has id kFirstNode + i, so the first
// node is 2 and the fourth is 5. After the next Publish the same id may stand for a different
// widget, so an id must not be kept across frames.
constexpr int kRoot = 0, kWindow = 1, kFirstNode = 2;

// The bridge's own copy of one published node, so that handlers do not reach into the frame
// thread's vector.
struct Node {
  Semantic semantic;
  RectF bounds;
};

// Roles that can be pressed. IsAction builds on this to decide who exports the Action interface,
// and GetState uses it for the focusable state, so a role added here changes both.
bool Actionable(Role r) {
  return r == Role::kButton || r == Role::kCheckBox || r == Role::kRadioButton || r == Role::kSwitch;
}

// Gives the role number and its name together so that GetRole and GetRoleName cannot disagree. The
// names are string literals, so the pointer stays valid after `mu_` is released.
std::pair<AtspiRole, const char*> RoleOf(const Semantic& s) {
  switch (s.role) {
    case Role::kButton:
      return {ATSPI_ROLE_PUSH_BUTTON, "push button"};
    case Role::kCheckBox:
      return {ATSPI_ROLE_CHECK_BOX, "check box"};
    case Role::kRadioButton:
      return {ATSPI_ROLE_RADIO_BUTTON, "radio button"};
    case Role::kSwitch:
      return {ATSPI_ROLE_TOGGLE_BUTTON, "toggle button"};
    case Role::kEditor:
      // Spelling out std::pair lets the literals decay to const char*, which gives both arms of
      // the conditional the same type; bare arrays of different lengths would not match.
      return s.multi_line ? std::pair{ATSPI_ROLE_TEXT, "text"}
                          : std::pair{ATSPI_ROLE_ENTRY, "entry"};
    case Role::kProgressBar:
      return {ATSPI_ROLE_PROGRESS_BAR, "progress bar"};
    case Role::kDialog:
      return {ATSPI_ROLE_DIALOG, "dialog"};
    case Role::kLabel:
      return {ATSPI_ROLE_LABEL, "label"};
    case Role::kNone:
      break;
  }
  // A node without a role is judged by its texts: a description with no label makes it an image,
  // while a label, or neither text, makes it a label.
  return s.label.empty() && !s.description.empty() ? std::pair{ATSPI_ROLE_IMAGE, "image"}
                                                   : std::pair{ATSPI_ROLE_LABEL, "label"};
}

// The tree it exports is flat: the root has one child, the window, and the window is the parent of
// every node. Apart from the mutex-guarded snapshot and request queue, the members are set by
// Start before the thread exists, which lets handlers read them without a lock.
class AtspiBridge final : public Accessibility {
 public:
  ~AtspiBridge() override {
    // The order matters: the thread has to be finished before the slots and the bus it uses are
    // released. Loop looks at `stop_` between waits of at most 50 ms, so an idle thread ends
    // within about that time. As this joins the thread, the bridge must not be destroyed from
    // inside `wake_`, which runs on it.
    stop_ = true;
    // The thread is not joinable when Start failed before launching it; the slots and the bus
    // acquired up to that point are still released below.
    if (thread_.joinable()) thread_.join();
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  base::Error Start(std::string address, std::string app, std::function<void()> wake);

  void Publish(std::string_view window_name,
               const std::vector<Router::SemanticNode>& nodes) override {
    // Held for the whole replacement, so a handler sees either the old frame or the new one, never
    // a new window name with old nodes.
    std::lock_guard lock(mu_);
    window_name_ = window_name;
    nodes_.clear();
    int focused = -1;
    for (const Router::SemanticNode& n : nodes) {
      // Taken before the push_back, so it is the index this node is about to get. If several nodes
      // claim the focus, the last one wins.
      if (n.semantic.focused) focused = int(nodes_.size());
      nodes_.push_back({n.semantic, n.bounds});
    }
    // Only records the change. The signal is sent by Loop, because the bus connection is used by
    // the bridge's thread alone once that runs.
    if (focused != focused_) {
      focused_ = focused;
      focus_changed_ = true;
    }
  }

  std::vector<AccessRequest> TakeRequests() override {
    std::lock_guard lock(mu_);
    // Empties the queue under the lock, so each request is handed out once, in order of arrival.
    return std::exchange(requests_, {});
  }

  base::Error registration() const override {
    std::lock_guard lock(mu_);
    return registration_;
  }

 private:
  // Reads an id back from an object path and returns -1 for whatever is not a well-formed one:
  // prefix + "/root" gives 0, "/5" gives 5, "/5x" and the bare prefix give -1. "/0" is refused
  // too, as the root is reachable by its name only. The result may still lie past the last node;
  // Exists and NodeOf check that.
  static int IdOf(const char* path) {
    size_t n = std::strlen(kPrefix);
    if (path == nullptr || std::strncmp(path, kPrefix, n) != 0 || path[n] != '/') return -1;
    const char* rest = path + n + 1;
    if (std::strcmp(rest, "root") == 0) return kRoot;
    char* end = nullptr;
    long id = std::strtol(rest, &end, 10);
    // `end == rest` catches a tail with no digits and `*end` catches trailing characters. The
    // upper limit keeps the narrowing to int lossless, also when strtol saturates on a huge
    // number.
    if (end == rest || *end != '\0' || id < kWindow || id > 1'000'000) return -1;
    return int(id);
  }
  // Inverse of IdOf. The root's path has to equal ATSPI_DBUS_PATH_ROOT, which is what Start gives
  // to the registry.
  static std::string PathOf(int id) {
    return std::string(kPrefix) + "/" + (id == kRoot ? std::string("root") : std::to_string(id));
  }
  // The node of an id, or nullptr (root, window, gone); mu_ held.
  const Node* NodeOf(int id) const {
    // The ids 0, 1 and -1 all become negative here, so callers can pass the result of IdOf or
    // PathId without checking it first.
    int i = id - kFirstNode;
    return i >= 0 && i < int(nodes_.size()) ? &nodes_[size_t(i)] : nullptr;
  }
  bool Exists(int id) const { return id == kRoot || id == kWindow || NodeOf(id) != nullptr; }
  static AtspiBridge* Self(void* userdata) { return static_cast<AtspiBridge*>(userdata); }
  static int PathId(sd_bus_message* m) { return IdOf(sd_bus_message_get_path(m)); }

  // Appends an object reference as AT-SPI writes it: the connection's unique bus name plus the
  // object path. It needs no lock, since `unique_name_` does not change after Start.
  int AppendRef(sd_bus_message* m, int id) const {
    return sd_bus_message_append(m, "(so)", unique_name_.c_str(), PathOf(id).c_str());
  }
  // Runs on the bridge's thread. It takes `mu_` itself and the mutex is not recursive, so handlers
  // must have released it before calling.
  void Request(AccessRequest::Kind kind, Tag tag) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({kind, tag});
    }
    // Called outside the lock, so the callback may call TakeRequests or Publish without
    // deadlocking.
    if (wake_) wake_();
  }
  void Loop();

  // Finds objects of the Accessible (and Component) interface: every live id.
  static int FindAny(sd_bus*, const char* path, const char*, void* userdata, void** found,
                     sd_bus_error*) {
    // Returning 0 tells sd-bus there is no such object, and 1 that there is, with `*found`
    // becoming the handler's userdata. The lock is dropped before the handler runs, so a frame may
    // be published in between; handlers therefore look the node up again and cope with nullptr.
    AtspiBridge* self = Self(userdata);
    std::lock_guard lock(self->mu_);
    if (!self->Exists(IdOf(path))) return 0;
    *found = self;
    return 1;
  }
  // The predicate is a template argument because sd-bus wants a plain function pointer; each
  // instance exports an interface only on nodes that satisfy it. Interfaces uses the same
  // predicates, which keeps the advertised list in step with what is exported.
  template <bool (*Pred)(const Semantic&)>
  static int FindNode(sd_bus*, const char* path, const char*, void* userdata, void** found,
                      sd_bus_error*) {
    AtspiBridge* self = Self(userdata);
    std::lock_guard lock(self->mu_);
    const Node* n = self->NodeOf(IdOf(path));
    if (n == nullptr || !Pred(n->semantic)) return 0;
    *found = self;
    return 1;
  }
  static int FindRoot(sd_bus*, const char* path, const char*, void* userdata, void** found,
                      sd_bus_error*) {
    // Needs no snapshot, as the root exists whatever was published.
    if (IdOf(path) != kRoot) return 0;
    *found = userdata;
    return 1;
  }
  static bool IsAction(const Semantic& s) { return Actionable(s.role) && !s.disabled; }
  static bool IsEditor(const Semantic& s) { return s.role == Role::kEditor; }
  static bool IsProgress(const Semantic& s) { return s.role == Role::kProgressBar; }

  // Accessible.
  static int GetName(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                     void* userdata, sd_bus_error*);
  static int GetDescription(sd_bus*, const char* path, const char*, const char*,
                            sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int GetParent(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                       void* userdata, sd_bus_error*);
  static int GetChildCount(sd_bus*, const char* path, const char*, const char*,
                           sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int GetEmpty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
  }
  static int ChildAtIndex(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int Children(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int IndexInParent(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int RelationSet(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a(ua(so))", 0);
  }
  static int GetRole(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int GetRoleName(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int GetState(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int Attributes(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a{ss}", 0);
  }
  static int Application(sd_bus_message* m, void* userdata, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    // The reply is built by hand because AppendRef writes into an open message. Each step runs
    // only if the previous one succeeded, and a negative result returned to sd-bus becomes an
    // error reply. Sending on a null bus uses the one the message belongs to.
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = Self(userdata)->AppendRef(reply, kRoot);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int Interfaces(sd_bus_message* m, void* userdata, sd_bus_error* err);
  // Action.
  static int NActions(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    // The one action is "click"; DoAction accepts index 0 only, so this count, the Actions list
    // and that check have to change together.
    return sd_bus_message_append(reply, "i", 1);
  }
  static int ActionName(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "s", "click");
  }
  static int ActionEmpty(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "s", "");
  }
  static int Actions(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a(sss)", 1, "click", "", "");
  }
  static int DoAction(sd_bus_message* m, void* userdata, sd_bus_error* err);
  // Component.
  static int Extents(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int GrabFocus(sd_bus_message* m, void* userdata, sd_bus_error* err);
  // Text (editors).
  static int CharacterCount(sd_bus*, const char* path, const char*, const char*,
                            sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int GetText(sd_bus_message* m, void* userdata, sd_bus_error* err);
  // Value (progress).
  static int CurrentValue(sd_bus*, const char* path, const char*, const char*,
                          sd_bus_message* reply, void* userdata, sd_bus_error*);
  // Serves three properties, told apart by name: the maximum is 100, the increment 1 and the
  // minimum 0. CurrentValue is thus read on a scale from 0 to 100.
  static int Bound(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                   void*, sd_bus_error*) {
    double v = std::strcmp(property, "MaximumValue") == 0 ? 100 : 0;
    if (std::strcmp(property, "MinimumIncrement") == 0) v = 1;
    return sd_bus_message_append(reply, "d", v);
  }
  // Application.
  static int Toolkit(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void*, sd_bus_error*) {
    // Version and AtspiVersion share this handler and both get the second string.
    const char* v = std::strcmp(property, "ToolkitName") == 0 ? "Ombrix" : "2.1";
    return sd_bus_message_append(reply, "s", v);
  }
  static int GetAppId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", Self(userdata)->app_id_.load());
  }
  // Takes the number a peer assigns to the application; if the value cannot be read, the old id
  // stays.
  static int SetAppId(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                      void* userdata, sd_bus_error*) {
    int32_t id = 0;
    int r = sd_bus_message_read(value, "i", &id);
    if (r >= 0) Self(userdata)->app_id_ = id;
    return r;
  }

  static const sd_bus_vtable kAccessible[];
  static const sd_bus_vtable kAction[];
  static const sd_bus_vtable kComponent[];
  static const sd_bus_vtable kText[];
  static const sd_bus_vtable kValue[];
  static const sd_bus_vtable kApplication[];

  // Not shared between threads at the same time: Start uses it before the thread exists, Loop
  // while it runs, and the destructor after the join.
  sd_bus* bus_ = nullptr;
  // One slot per exported interface table. Each was registered with `this` as its userdata, so
  // none may outlive the bridge.
  std::vector<sd_bus_slot*> slots_;
  std::string unique_name_;
  std::string app_name_;
  std::function<void()> wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> app_id_{0};

  // Guards the snapshot and the request queue below. `registration_` is written by Start before
  // the thread is launched and not changed afterwards.
  mutable std::mutex mu_;
  std::string window_name_;
  std::vector<Node> nodes_;
  // Index into `nodes_`, not an id; -1 when no node has the focus.
  int focused_ = -1;
  // Stays set until Loop picks it up, so several focus moves between two rounds end in one signal
  // for the latest.
  bool focus_changed_ = false;
  std::vector<AccessRequest> requests_;
  base::Error registration_;
};

int AtspiBridge::GetName(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                         void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  int id = IdOf(path);
  std::string name;
  if (id == kRoot) name = self->app_name_;
  if (id == kWindow) name = self->window_name_;
  if (const Node* n = self->NodeOf(id)) name = n->semantic.label;
  // Sent while `mu_` is held. The name was copied, and it stays empty if the node disappeared
  // since the find callback.
  return sd_bus_message_append(reply, "s", name.c_str());
}

int AtspiBridge::GetDescription(sd_bus*, const char* path, const char*, const char*,
                                sd_bus_message* reply, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  const Node* n = self->NodeOf(IdOf(path));
  // The lock has to cover the append, because the string still belongs to the snapshot.
  return sd_bus_message_append(reply, "s", n != nullptr ? n->semantic.description.c_str() : "");
}

int AtspiBridge::GetParent(sd_bus*, const char* path, const char*, const char*,
                           sd_bus_message* reply, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  int id = IdOf(path);
  if (id == kRoot) {
    // The application's parent lies outside this process: the registry, with the null path.
    return sd_bus_message_append(reply, "(so)", "org.a11y.atspi.Registry", ATSPI_DBUS_PATH_NULL);
  }
  return self->AppendRef(reply, id == kWindow ? kRoot : kWindow);
}

int AtspiBridge::GetChildCount(sd_bus*, const char* path, const char*, const char*,
                               sd_bus_message* reply, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  int id = IdOf(path);
  // Nodes have no children of their own, in keeping with the flat tree GetParent describes.
  int count = id == kRoot ? 1 : id == kWindow ? int(self->nodes_.size()) : 0;
  return sd_bus_message_append(reply, "i", count);
}

int AtspiBridge::ChildAtIndex(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  AtspiBridge* self = Self(userdata);
  int32_t index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  int id = PathId(m), child = -1;
  {
    std::lock_guard lock(self->mu_);
    if (id == kRoot && index == 0) child = kWindow;
    // With three nodes, indices 0 to 2 give ids 2 to 4; index 3 or a negative one leaves `child`
    // at -1 and is answered with an error.
    if (id == kWindow && index >= 0 && index < int(self->nodes_.size())) child = kFirstNode + index;
  }
  if (child < 0) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such child");
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = self->AppendRef(reply, child);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int AtspiBridge::Children(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  int id = PathId(m);
  std::vector<int> kids;
  {
    // Only the ids are collected under the lock; the reply is built and sent after it is released,
    // so a long list does not hold up Publish.
    std::lock_guard lock(self->mu_);
    if (id == kRoot) kids.push_back(kWindow);
    if (id == kWindow) {
      for (size_t i = 0; i < self->nodes_.size(); ++i) kids.push_back(kFirstNode + int(i));
    }
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  // The array is opened and closed explicitly because its length is known only at run time.
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(so)");
  for (size_t i = 0; r >= 0 && i < kids.size(); ++i) r = self->AppendRef(reply, kids[i]);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int AtspiBridge::IndexInParent(sd_bus_message* m, void*, sd_bus_error*) {
  int id = PathId(m);
  // Worked out from the path alone, so no lock is needed: id 5 is child 3 of the window, the
  // inverse of ChildAtIndex. The root has no index and reports -1.
  return sd_bus_reply_method_return(m, "i", id == kRoot ? -1 : id == kWindow ? 0 : id - kFirstNode);
}

int AtspiBridge::GetRole(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  int id = PathId(m);
  uint32_t role = id == kRoot ? ATSPI_ROLE_APPLICATION : ATSPI_ROLE_FRAME;
  if (const Node* n = self->NodeOf(id)) role = RoleOf(n->semantic).first;
  return sd_bus_reply_method_return(m, "u", role);
}

int AtspiBridge::GetRoleName(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  int id = PathId(m);
  const char* name = id == kRoot ? "application" : "frame";
  if (const Node* n = self->NodeOf(id)) name = RoleOf(n->semantic).second;
  return sd_bus_reply_method_return(m, "s", name);
}

int AtspiBridge::GetState(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  uint64_t bits = 0;
  // The shift must be done in 64 bits, as AT-SPI has state numbers above 31.
  auto set = [&bits](AtspiStateType s) { bits |= uint64_t(1) << s; };
  {
    std::lock_guard lock(self->mu_);
    int id = PathId(m);
    set(ATSPI_STATE_VISIBLE);
    set(ATSPI_STATE_SHOWING);
    if (id == kWindow) set(ATSPI_STATE_ACTIVE);
    if (const Node* n = self->NodeOf(id)) {
      const Semantic& s = n->semantic;
      if (!s.disabled) {
        set(ATSPI_STATE_ENABLED);
        set(ATSPI_STATE_SENSITIVE);
      }
      if (Actionable(s.role) || s.role == Role::kEditor) set(ATSPI_STATE_FOCUSABLE);
      if (s.focused) set(ATSPI_STATE_FOCUSED);
      if (s.checked.has_value()) set(ATSPI_STATE_CHECKABLE);
      // `checked` and `selected` are optional: having a value makes the node checkable or
      // selectable, and comparing with true is false for an empty one.
      if (s.checked == true) {
        set(ATSPI_STATE_CHECKED);
        // A switch is published as a toggle button, so its on state is also reported as pressed.
        if (s.role == Role::kSwitch) set(ATSPI_STATE_PRESSED);
      }
      if (s.selected.has_value()) set(ATSPI_STATE_SELECTABLE);
      if (s.selected == true) {
        set(ATSPI_STATE_SELECTED);
        // A radio button carries its choice in `selected`; reporting it as checked too serves
        // tools that look for that state on radio buttons.
        if (s.role == Role::kRadioButton) set(ATSPI_STATE_CHECKED);
      }
      if (s.role == Role::kEditor) {
        if (!s.disabled) set(ATSPI_STATE_EDITABLE);
        set(s.multi_line ? ATSPI_STATE_MULTI_LINE : ATSPI_STATE_SINGLE_LINE);
      }
    }
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  // AT-SPI sends the set as two 32-bit words, the low one first: state 33 ends up as bit 1 of the
  // second word. The 2 is the element count that sd-bus expects before the items of an array.
  if (r >= 0) r = sd_bus_message_append(reply, "au", 2, uint32_t(bits), uint32_t(bits >> 32));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int AtspiBridge::Interfaces(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::vector<const char*> names{ATSPI_DBUS_INTERFACE_ACCESSIBLE};
  {
    std::lock_guard lock(self->mu_);
    int id = PathId(m);
    if (id == kRoot) names.push_back(ATSPI_DBUS_INTERFACE_APPLICATION);
    // Component is listed for root, window and nodes alike, matching its export through FindAny.
    names.push_back(ATSPI_DBUS_INTERFACE_COMPONENT);
    if (const Node* n = self->NodeOf(id)) {
      if (IsAction(n->semantic)) names.push_back(ATSPI_DBUS_INTERFACE_ACTION);
      if (IsEditor(n->semantic)) names.push_back(ATSPI_DBUS_INTERFACE_TEXT);
      if (IsProgress(n->semantic)) names.push_back(ATSPI_DBUS_INTERFACE_VALUE);
    }
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
  for (size_t i = 0; r >= 0 && i < names.size(); ++i)
    r = sd_bus_message_append(reply, "s", names[i]);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int AtspiBridge::DoAction(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  AtspiBridge* self = Self(userdata);
  int32_t index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  Tag tag = nullptr;
  {
    std::lock_guard lock(self->mu_);
    // Only the tag is copied out, so that the lock is free again when Request takes it.
    if (const Node* n = self->NodeOf(PathId(m))) tag = n->semantic.tag;
  }
  // The tag is null when the node is gone or carries none; neither leaves anything to activate.
  if (index != 0 || tag == nullptr) {
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such action");
  }
  self->Request(AccessRequest::Kind::kActivate, tag);
  // True means that the request was queued. The frame thread carries it out later, when it takes
  // the requests.
  return sd_bus_reply_method_return(m, "b", 1);
}

int AtspiBridge::Extents(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  RectF b;
  {
    std::lock_guard lock(self->mu_);
    if (const Node* n = self->NodeOf(PathId(m))) b = n->bounds;
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) {
    // The conversion to int32_t drops fractions: a left edge at 10.7 is reported as 10.
    r = sd_bus_message_append(reply, "(iiii)", int32_t(b.x0), int32_t(b.y0), int32_t(b.w()),
                              int32_t(b.h()));
  }
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int AtspiBridge::GrabFocus(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  Tag tag = nullptr;
  {
    std::lock_guard lock(self->mu_);
    if (const Node* n = self->NodeOf(PathId(m))) tag = n->semantic.tag;
  }
  if (tag != nullptr) self->Request(AccessRequest::Kind::kFocus, tag);
  // The root and the window have no tag, so they answer false rather than an error. As in
  // DoAction, true stands for a queued request, not for focus already moved.
  return sd_bus_reply_method_return(m, "b", tag != nullptr);
}

// Code points of a UTF-8 text (continuation bytes are not counted).
int CodePoints(const std::string& s) {
  int n = 0;
  // Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, the first is counted and the
  // second is not, which gives 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Bytes of the code points [from, to) of `s`; to < 0 means the end.
std::string Slice(const std::string& s, int from, int to) {
  // Both ends start at the end of the string, so a `from` that is negative or past the last code
  // point yields an empty result, and a `to` past it means the rest of the text.
  size_t begin = s.size(), end = s.size();
  int cp = 0;
  // `cp` is the number of the code point that starts at byte i. For "aéb" (61 C3 A9 62) with [1,
  // 2), begin becomes 1, byte 2 is skipped as a continuation, and byte 3 starts code point 2, so
  // end is 3 and the two bytes of "é" are returned.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (cp == from) begin = std::min(begin, i);
    if (to >= 0 && cp == to) {
      end = i;
      break;
    }
    ++cp;
  }
  // When `to` lies before `from`, the loop stops before `begin` is set, and the comparison turns
  // that into an empty string.
  return begin < end ? s.substr(begin, end - begin) : std::string();
}

int AtspiBridge::CharacterCount(sd_bus*, const char* path, const char*, const char*,
                                sd_bus_message* reply, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  const Node* n = self->NodeOf(IdOf(path));
  // Counted in code points, the unit GetText takes its offsets in; a byte count would put the two
  // out of step for non-ASCII text.
  return sd_bus_message_append(reply, "i", n != nullptr ? CodePoints(n->semantic.value) : 0);
}

int AtspiBridge::GetText(sd_bus_message* m, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  int32_t from = 0, to = -1;
  int r = sd_bus_message_read(m, "ii", &from, &to);
  if (r < 0) return r;
  std::string text;
  {
    std::lock_guard lock(self->mu_);
    // Offsets 0 and -1 fetch the whole text.
    if (const Node* n = self->NodeOf(PathId(m))) text = Slice(n->semantic.value, from, to);
  }
  return sd_bus_reply_method_return(m, "s", text.c_str());
}

int AtspiBridge::CurrentValue(sd_bus*, const char* path, const char*, const char*,
                              sd_bus_message* reply, void* userdata, sd_bus_error*) {
  AtspiBridge* self = Self(userdata);
  std::lock_guard lock(self->mu_);
  const Node* n = self->NodeOf(IdOf(path));
  // atof reads the leading number and ignores what follows, so "42%" gives 42; text that does not
  // start with a number gives 0.
  double v = n != nullptr ? std::atof(n->semantic.value.c_str()) : 0;
  return sd_bus_message_append(reply, "d", v);
}

// The signatures are a contract with the handlers: each must read and append exactly the types
// declared here. GetLocalizedRoleName shares the handler of GetRoleName, so role names are not
// translated.
const sd_bus_vtable AtspiBridge::kAccessible[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", GetName, 0, 0),
    SD_BUS_PROPERTY("Description", "s", GetDescription, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", GetParent, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", GetChildCount, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", GetEmpty, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", GetEmpty, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", ChildAtIndex, 0),
    SD_BUS_METHOD("GetChildren", "", "a(so)", Children, 0),
    SD_BUS_METHOD("GetIndexInParent", "", "i", IndexInParent, 0),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", RelationSet, 0),
    SD_BUS_METHOD("GetRole", "", "u", GetRole, 0),
    SD_BUS_METHOD("GetRoleName", "", "s", GetRoleName, 0),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", GetRoleName, 0),
    SD_BUS_METHOD("GetState", "", "au", GetState, 0),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", Attributes, 0),
    SD_BUS_METHOD("GetApplication", "", "(so)", Application, 0),
    SD_BUS_METHOD("GetInterfaces", "", "as", Interfaces, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable AtspiBridge::kAction[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("NActions", "i", NActions, 0, 0),
    SD_BUS_METHOD("GetName", "i", "s", ActionName, 0),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", ActionName, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", ActionEmpty, 0),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", ActionEmpty, 0),
    SD_BUS_METHOD("GetActions", "", "a(sss)", Actions, 0),
    SD_BUS_METHOD("DoAction", "i", "b", DoAction, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable AtspiBridge::kComponent[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("GetExtents", "u", "(iiii)", Extents, 0),
    SD_BUS_METHOD("GrabFocus", "", "b", GrabFocus, 0), SD_BUS_VTABLE_END};

const sd_bus_vtable AtspiBridge::kText[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("CharacterCount", "i", CharacterCount, 0, 0),
    SD_BUS_METHOD("GetText", "ii", "s", GetText, 0), SD_BUS_VTABLE_END};

const sd_bus_vtable AtspiBridge::kValue[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("CurrentValue", "d", CurrentValue, 0, 0),
    SD_BUS_PROPERTY("MinimumValue", "d", Bound, 0, 0),
    SD_BUS_PROPERTY("MaximumValue", "d", Bound, 0, 0),
    SD_BUS_PROPERTY("MinimumIncrement", "d", Bound, 0, 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable AtspiBridge::kApplication[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ToolkitName", "s", Toolkit, 0, 0),
    SD_BUS_PROPERTY("Version", "s", Toolkit, 0, 0),
    SD_BUS_PROPERTY("AtspiVersion", "s", Toolkit, 0, 0),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", GetAppId, SetAppId, 0, 0),
    SD_BUS_VTABLE_END};

// sd-bus reports failures as negative errno values, hence the sign change before strerror.
base::Error Failed(const char* step, int r) {
  return base::Error::New(std::string("accessibility: ") + step + ": " + std::strerror(-r));
}

base::Error AtspiBridge::Start(std::string address, std::string app, std::function<void()> wake) {
  // Set before anything is exported, as handlers read these without expecting them to change.
  app_name_ = std::move(app);
  wake_ = std::move(wake);
  if (address.empty()) {
    sd_bus* session = nullptr;
    int r = sd_bus_open_user(&session);
    if (r < 0) return Failed("session bus", r);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                           &err, &reply, "");
    const char* found = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &found);
    // `found` points into the reply, so the address is copied before the reply is released.
    if (r >= 0 && found != nullptr) address = found;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(session);
    // Checked only after the cleanup, so that a failed call frees the reply, the error and the
    // session connection as well.
    if (r < 0) return Failed("accessibility bus address", r);
  }
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  // Makes sd-bus do the Hello handshake of a bus client, which is what gives the connection its
  // unique name. Like the address, it must be set before the bus is started.
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) return Failed("connect", r);
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus_, &unique);
  if (r < 0) return Failed("unique name", r);
  unique_name_ = unique;

  struct Table {
    const char* iface;
    const sd_bus_vtable* vtable;
    sd_bus_object_find_t find;
  };
  const Table tables[] = {
      {ATSPI_DBUS_INTERFACE_ACCESSIBLE, kAccessible, FindAny},
      {ATSPI_DBUS_INTERFACE_COMPONENT, kComponent, FindAny},
      {ATSPI_DBUS_INTERFACE_ACTION, kAction, FindNode<IsAction>},
      {ATSPI_DBUS_INTERFACE_TEXT, kText, FindNode<IsEditor>},
      {ATSPI_DBUS_INTERFACE_VALUE, kValue, FindNode<IsProgress>},
      {ATSPI_DBUS_INTERFACE_APPLICATION, kApplication, FindRoot},
  };
  for (const Table& t : tables) {
    sd_bus_slot* slot = nullptr;
    // A fallback table covers all paths below the prefix, so nodes need no registration of their
    // own: the find callback decides at each call which ids exist, and Publish never has to touch
    // the bus.
    r = sd_bus_add_fallback_vtable(bus_, &slot, kPrefix, t.iface, t.vtable, t.find, this);
    if (r < 0) return Failed("export", r);
    slots_.push_back(slot);
  }

  // Without a registry (no desktop session) the objects still answer whoever asks.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Comes after the export, so that the objects can be found by whoever learns of the application
  // through the registry. The reference the registry returns is not used.
  r = sd_bus_call_method(bus_, ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT,
                         ATSPI_DBUS_INTERFACE_SOCKET, "Embed", &err, &reply, "(so)",
                         unique_name_.c_str(), ATSPI_DBUS_PATH_ROOT);
  // Not a failure of Start: the reason is kept for registration(), and the bus's own message is
  // preferred to the errno text when there is one.
  if (r < 0) {
    registration_ = base::Error::New(std::string("accessibility: registry: ") +
                                     (err.message != nullptr ? err.message : std::strerror(-r)));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);

  // Has to be the last step. An sd_bus connection must not be used by two threads at once, and
  // everything Loop and the handlers read without a lock is complete by now.
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void AtspiBridge::Loop() {
  while (!stop_) {
    int focused = -1;
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      // Taken and cleared together with the read of `focused_`, so a change published after this
      // block sets the flag again and is signalled in the next round.
      changed = std::exchange(focus_changed_, false);
      focused = focused_;
    }
    // Sent without the lock, from the copied index. Only a gained focus is announced; when no node
    // has it, the flag is cleared without a signal.
    if (changed && focused >= 0) {
      (void)sd_bus_emit_signal(bus_, PathOf(kFirstNode + focused).c_str(),
                               ATSPI_DBUS_INTERFACE_EVENT_OBJECT, "StateChanged", "siiva{sv}",
                               "focused", 1, 0, "i", 0, 0);
    }
    // Handles at most one piece of work per call. A positive result means there may be more, so
    // the loop goes round without waiting; a negative one, such as a lost connection, ends the
    // thread.
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    // The limit is in microseconds, so 50 ms. Publish does not interrupt the wait, so this bounds
    // how late a focus change or `stop_` is noticed on an idle bus.
    if (r == 0) (void)sd_bus_wait(bus_, 50'000);
  }
}

}  // namespace

base::Result<std::unique_ptr<Accessibility>> ConnectAccessibility(std::string bus_address,
                                                                  std::string app_name,
                                                                  std::function<void()> wake) {
  auto bridge = std::make_unique<AtspiBridge>();
  // On an error the bridge is destroyed on return, which releases whatever Start had acquired. A
  // missing registry does not count as an error here.
  OMBRIX_RETURN_IF_ERROR(bridge->Start(std::move(bus_address), std::move(app_name), std::move(wake)));
  return std::unique_ptr<Accessibility>(std::move(bridge));
}

// Meant for the frame thread, with the result of TakeRequests. Requests are applied in the order
// given, and their tags come from the snapshot current when the call arrived, which may be older
// than the present frame.
void ApplyRequests(Router& router, const std::vector<AccessRequest>& requests) {
  for (const AccessRequest& r : requests) {
    if (r.kind == AccessRequest::Kind::kFocus) {
      router.RequestFocus(r.tag);
    } else {
      router.Activate(r.tag);
    }
  }
}

}  // namespace ombrix::gfx
