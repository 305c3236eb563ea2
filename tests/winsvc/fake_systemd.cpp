/*
 * Serves the part of systemd's manager that service control needs, modelling one unit in memory.
 * The constructor starts the bus and registers a manager object and a unit object, both backed by
 * one State. A method handler reads its arguments, passes through Enter(), which records the call
 * and may refuse it, then changes State where needed and replies. The test's accessors use the
 * same State under its mutex, since handlers may run on another thread. The destructor ends the
 * service before it deletes State.
 */
#include "fake_systemd.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>

namespace ombrix::testing {

namespace fs = std::filesystem;

struct FakeSystemd::State {
  std::mutex mu;
  fs::path unit_dir;
  // After construction this changes at a Reload or through SetLoaded(), so a unit file written in
  // between is not seen until then.
  bool loaded = false;
  bool enabled = false;
  bool stop_hangs = false;
  bool deny = false;
  std::string active = "inactive";
  std::vector<std::string> calls;
  std::string transient;
  std::map<std::string, std::string> transient_props;
};

namespace {

using State = FakeSystemd::State;

// D-Bus paths cannot hold "-" or ".", so they are escaped as _2d and _2e, the hex codes of the
// characters.
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/ombrix_2dconnect_2eservice";

State* Of(void* userdata) { return static_cast<State*>(userdata); }

// Records the call; false (with the error set) when calls are refused.
bool Enter(State* s, sd_bus_error* error, std::string call) {
  std::lock_guard lock(s->mu);
  // Recorded before the refusal, so Calls() also shows the calls that were denied.
  s->calls.push_back(std::move(call));
  if (s->deny) {
    sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    return false;
  }
  return true;
}

// sd-bus hands over both the array and its strings, so each string and then the array are freed
// here. An empty list may arrive as a null pointer; a failed read gives "?".
std::string ReadStrv(sd_bus_message* m) {
  char** list = nullptr;
  if (sd_bus_message_read_strv(m, &list) < 0) return "?";
  std::string out;
  for (char** p = list; p != nullptr && *p != nullptr; ++p) {
    if (!out.empty()) out += ' ';
    out += *p;
    free(*p);
  }
  free(list);
  return out;
}

int LoadUnit(sd_bus_message* m, void* u, sd_bus_error* error) {
  const char* name = nullptr;
  if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
  if (!Enter(Of(u), error, std::string("LoadUnit ") + name)) return -EACCES;
  // The path is returned even when the unit is not loaded, so callers learn that from its
  // LoadState.
  return sd_bus_reply_method_return(m, "o", kUnitPath);
}

int Reload(sd_bus_message* m, void* u, sd_bus_error* error) {
  State* s = Of(u);
  if (!Enter(s, error, "Reload")) return -EACCES;
  {
    // Enter() takes the same mutex, which is not recursive, so State may be locked only after it
    // has returned.
    std::lock_guard lock(s->mu);
    s->loaded = fs::exists(s->unit_dir / "ombrix-connect.service");
  }
  return sd_bus_reply_method_return(m, "");
}

int UnitFiles(sd_bus_message* m, void* u, sd_bus_error* error, bool enable) {
  State* s = Of(u);
  std::string units = ReadStrv(m);
  // sd-bus writes a "b" value as an int, so a bool here would be overrun.
  int runtime = 0, force = 0;
  int r = enable ? sd_bus_message_read(m, "bb", &runtime, &force)
                 : sd_bus_message_read(m, "b", &runtime);
  if (r < 0) return r;
  std::string call = std::string(enable ? "EnableUnitFiles " : "DisableUnitFiles ") + units +
                     " runtime=" + std::to_string(runtime) +
                     (enable ? " force=" + std::to_string(force) : "");
  if (!Enter(s, error, call)) return -EACCES;
  {
    std::lock_guard lock(s->mu);
    s->enabled = enable;
  }
  // Both replies carry an empty list of changes: the 0 is its element count, and the 1 for
  // enabling is the leading boolean.
  return enable ? sd_bus_reply_method_return(m, "ba(sss)", 1, 0)
                : sd_bus_reply_method_return(m, "a(sss)", 0);
}

int Enable(sd_bus_message* m, void* u, sd_bus_error* e) { return UnitFiles(m, u, e, true); }
int Disable(sd_bus_message* m, void* u, sd_bus_error* e) { return UnitFiles(m, u, e, false); }

int StartOrStop(sd_bus_message* m, void* u, sd_bus_error* error, bool start) {
  State* s = Of(u);
  const char *name = nullptr, *mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
  if (!Enter(s, error, std::string(start ? "StartUnit " : "StopUnit ") + name + " " + mode)) {
    return -EACCES;
  }
  std::lock_guard lock(s->mu);
  if (!s->loaded) {
    sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
    return -ENOENT;
  }
  // The change takes effect at once. After a hanging stop the state stays "deactivating" until a
  // test or a later start or stop changes it.
  s->active = start ? "active" : (s->stop_hangs ? "deactivating" : "inactive");
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

int Start(sd_bus_message* m, void* u, sd_bus_error* e) { return StartOrStop(m, u, e, true); }
int Stop(sd_bus_message* m, void* u, sd_bus_error* e) { return StartOrStop(m, u, e, false); }

int StartTransient(sd_bus_message* m, void* u, sd_bus_error* error) {
  State* s = Of(u);
  const char *name = nullptr, *mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
  std::map<std::string, std::string> props;
  if (int r = sd_bus_message_enter_container(m, 'a', "(sv)"); r < 0) return r;
  while (sd_bus_message_enter_container(m, 'r', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    std::string k = key;
    const char* contents = nullptr;
    // The type inside the variant has to be known before it can be entered, so it is peeked at
    // first.
    sd_bus_message_peek_type(m, nullptr, &contents);
    sd_bus_message_enter_container(m, 'v', contents);
    if (std::string(contents) == "s") {
      const char* v = nullptr;
      sd_bus_message_read(m, "s", &v);
      props[k] = v;
    } else if (std::string(contents) == "as") {
      props[k] = ReadStrv(m);
    } else if (std::string(contents) == "a(sasb)") {
      sd_bus_message_enter_container(m, 'a', "(sasb)");
      while (sd_bus_message_enter_container(m, 'r', "sasb") > 0) {
        const char* path = nullptr;
        sd_bus_message_read(m, "s", &path);
        std::string argv = ReadStrv(m);
        int ignore = 0;
        sd_bus_message_read(m, "b", &ignore);
        // A command becomes "/usr/bin/dpkg: /usr/bin/dpkg --install x.deb": the program, then its
        // argv with the program repeated as argv[0]. Of several commands the last one remains.
        props[k] = std::string(path) + ": " + argv + (ignore ? " (failure ignored)" : "");
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else {
      // Other types are skipped but leave a mark, for example "<b>" for a boolean, so a test can
      // see that the property was set.
      sd_bus_message_skip(m, contents);
      props[k] = std::string("<") + contents + ">";
    }
    // Leaves the variant, then the (sv) pair; without both the next element could not be entered.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  // The properties are kept only if the call is not refused. The auxiliary units in the last
  // argument are not read.
  if (!Enter(s, error, std::string("StartTransientUnit ") + name + " " + mode)) return -EACCES;
  {
    std::lock_guard lock(s->mu);
    s->transient = name;
    s->transient_props = std::move(props);
  }
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/2");
}

// Serves both unit properties: a name other than LoadState is answered as ActiveState. An unloaded
// unit reads "inactive", whatever SetActive() was given.
int Property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
             void* u, sd_bus_error*) {
  State* s = Of(u);
  std::lock_guard lock(s->mu);
  std::string p = property;
  if (p == "LoadState")
    return sd_bus_message_append(reply, "s", s->loaded ? "loaded" : "not-found");
  return sd_bus_message_append(reply, "s", s->loaded ? s->active.c_str() : "inactive");
}

// The signatures have to agree with what the handlers read. The unprivileged flag turns off
// sd-bus's own check of the caller, so a denial comes from Enter().
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", Reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", Enable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", Disable, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", Start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", Stop, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", StartTransient,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnit[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", Property, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", Property, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// An early return leaves service_ empty, which ok() reports as false. The body uses unit_dir_
// because the parameter has been moved from.
FakeSystemd::FakeSystemd(fs::path unit_dir) : unit_dir_(std::move(unit_dir)), state_(new State) {
  state_->unit_dir = unit_dir_;
  state_->loaded = fs::exists(unit_dir_ / "ombrix-connect.service");
  char pattern[] = "/tmp/ombrix-systemd-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  if (!bus_.Start("unix:path=" + (dir_ / "bus").string())) return;
  if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_address_ = old;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  service_ = std::make_unique<BusService>(
      bus_.address(),
      std::vector<BusObject>{
          {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", kManager, state_},
          {kUnitPath, "org.freedesktop.systemd1.Unit", kUnit, state_}},
      std::vector<std::string>{"org.freedesktop.systemd1"});
}

FakeSystemd::~FakeSystemd() {
  // The bus objects hold state_ as a plain pointer, so the service has to go first and State last.
  service_.reset();
  if (!bus_.address().empty()) {
    if (old_address_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  delete state_;
}

bool FakeSystemd::ok() const { return service_ != nullptr && service_->ok(); }

std::vector<std::string> FakeSystemd::Calls() {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

void FakeSystemd::ClearCalls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

void FakeSystemd::SetLoaded(bool loaded) {
  std::lock_guard lock(state_->mu);
  state_->loaded = loaded;
}

void FakeSystemd::SetActive(const std::string& s) {
  std::lock_guard lock(state_->mu);
  state_->active = s;
}

// Gives the stored value even while the unit is not loaded, unlike the ActiveState property.
std::string FakeSystemd::Active() {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

bool FakeSystemd::Enabled() {
  std::lock_guard lock(state_->mu);
  return state_->enabled;
}

// Takes effect at the next StopUnit; the present state is left alone.
void FakeSystemd::StopHangs(bool hangs) {
  std::lock_guard lock(state_->mu);
  state_->stop_hangs = hangs;
}

void FakeSystemd::DenyAll(bool deny) {
  std::lock_guard lock(state_->mu);
  state_->deny = deny;
}

std::string FakeSystemd::TransientName() {
  std::lock_guard lock(state_->mu);
  return state_->transient;
}

std::map<std::string, std::string> FakeSystemd::TransientProperties() {
  std::lock_guard lock(state_->mu);
  return state_->transient_props;
}

}  // namespace ombrix::testing
