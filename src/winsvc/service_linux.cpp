// Service control over systemd's D-Bus API (org.freedesktop.systemd1.Manager).
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <thread>

#include "base/file.h"
#include "winsvc/service.h"
#include "winsvc/unit.h"

namespace ombrix::winsvc {

const base::Error& ErrNotInstalled = base::Sentinel("служба не установлена");
const base::Error& ErrDidNotStop = base::Sentinel("служба не остановилась");

namespace {

using namespace std::chrono_literals;

// kPath is the manager's own object. A unit has a path of its own, obtained through LoadUnit, and
// answers there under kUnitIface.
constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";

// Flushing sends messages still queued before the connection closes; this runs on each way out of
// the function that owns the Bus.
struct BusClose {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The error's text, with systemd's complaint when it sent one.
base::Error BusError(std::string_view what, int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e) && e->message != nullptr) {
    return base::Errorf("{}: {}", what, e->message);
  }
  // sd-bus returns failures as negative errno values: -13 is turned into 13, "Permission denied".
  return base::Errorf("{}: {}", what, std::strerror(-r));
}

base::Result<Bus> Open() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return BusError("system bus", r, nullptr);
  return Bus(raw);
}

// One method call of the manager; `reply` may be null when the answer is not read.
base::Error Call(sd_bus* bus, const char* method, Message* reply, const char* types, ...) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* m = nullptr;
  va_list ap;
  va_start(ap, types);
  // `types` is a D-Bus signature that the variable arguments must match: "ss" takes two C strings,
  // "" takes none.
  int r = sd_bus_call_methodv(bus, kDest, kPath, kManager, method, &e, &m, types, ap);
  va_end(ap);
  base::Error err;
  // The text is copied into `err` before the D-Bus error that holds it is freed.
  if (r < 0) err = BusError(std::string("systemd ") + method, r, &e);
  sd_bus_error_free(&e);
  // The reply passes to the caller or is released here; after a failed call `m` is still null,
  // which both ways accept.
  if (reply != nullptr) {
    reply->reset(m);
  } else {
    sd_bus_message_unref(m);
  }
  return err;
}

// The unit's object path, loading the unit when systemd has not yet.
base::Result<std::string> UnitPath(sd_bus* bus) {
  Message reply;
  OMBRIX_RETURN_IF_ERROR(Call(bus, "LoadUnit", &reply, "s", kUnitName));
  const char* path = nullptr;
  int r = sd_bus_message_read(reply.get(), "o", &path);
  if (r < 0) return BusError("systemd LoadUnit", r, nullptr);
  // `path` points into the reply's memory, so it is copied before `reply` releases the message.
  return std::string(path);
}

base::Result<std::string> UnitProperty(sd_bus* bus, const std::string& path, const char* name) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  // On success sd-bus allocates `value` and the caller must free it; on failure there is nothing
  // to free but the error.
  int r = sd_bus_get_property_string(bus, kDest, path.c_str(), kUnitIface, name, &e, &value);
  if (r < 0) {
    base::Error err = BusError(std::string("systemd ") + name, r, &e);
    sd_bus_error_free(&e);
    return err;
  }
  std::string out(value);
  free(value);
  return out;
}

// The unit's path when systemd knows a unit file for it; ErrNotInstalled otherwise.
base::Result<std::string> Existing(sd_bus* bus) {
  OMBRIX_ASSIGN_OR_RETURN(auto path, UnitPath(bus));
  OMBRIX_ASSIGN_OR_RETURN(auto state, UnitProperty(bus, path, "LoadState"));
  // LoadUnit succeeds even for a name without a unit file, so only the load state tells whether
  // the service exists.
  if (state == "not-found") return ErrNotInstalled;
  return path;
}

// EnableUnitFiles (for start at boot, replacing links that point elsewhere) or
// DisableUnitFiles of the service's unit, never only for this boot.
base::Error UnitFiles(sd_bus* bus, bool enable) {
  const char* method = enable ? "EnableUnitFiles" : "DisableUnitFiles";
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kDest, kPath, kManager, method);
  // Owned from here on, so each return below releases the message; if its creation failed, the
  // pointer is null and nothing is released. After the first negative `r` the remaining steps are
  // skipped and that error is reported.
  Message call(m);
  const char* units[] = {kUnitName, nullptr};
  if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(units));
  // For enabling, the flags are runtime = false and force = true; disabling takes the runtime flag
  // alone.
  if (r >= 0) r = enable ? sd_bus_message_append(m, "bb", 0, 1) : sd_bus_message_append(m, "b", 0);
  if (r < 0) return BusError(std::string("systemd ") + method, r, nullptr);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // A timeout of 0 selects sd-bus's default.
  r = sd_bus_call(bus, m, 0, &e, nullptr);
  base::Error err;
  if (r < 0) err = BusError(std::string("systemd ") + method, r, &e);
  sd_bus_error_free(&e);
  return err;
}

// Starting a unit that already runs is no failure for systemd.
base::Error StartService(sd_bus* bus) {
  // "replace" lets this job displace a conflicting one already queued. The call returns when the
  // job is queued, not when the service is up.
  return Call(bus, "StartUnit", nullptr, "ss", kUnitName, "replace");
}

// StopUnit only queues a job, so the end of the service is found by polling ActiveState every 200
// ms. With a limit of zero the loop never runs: a service that was active gets its stop request
// and the result is ErrDidNotStop.
base::Error StopAndWait(sd_bus* bus, const std::string& path, std::chrono::milliseconds limit) {
  auto state = UnitProperty(bus, path, "ActiveState");
  if (!state.ok()) return state.error();
  auto stopped = [](const std::string& s) { return s == "inactive" || s == "failed"; };
  if (stopped(*state)) return {};
  // A service already on its way down needs no second stop job, only the wait.
  if (*state != "deactivating") {
    if (auto err = Call(bus, "StopUnit", nullptr, "ss", kUnitName, "replace"); !err.ok())
      return err;
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    state = UnitProperty(bus, path, "ActiveState");
    // Once the stop is under way, a state that can no longer be read counts as stopped, unlike the
    // first read above, whose error is returned.
    if (!state.ok() || stopped(*state)) return {};
    std::this_thread::sleep_for(200ms);
  }
  return ErrDidNotStop;
}

}  // namespace

bool Installed() {
  auto bus = Open();
  return bus.ok() && Existing(bus->get()).ok();
}

base::Error Install(const std::filesystem::path& binary, const std::filesystem::path& unit_dir) {
  // Connecting comes first, so without a reachable bus no file is written. The reload must follow
  // the write and precede enabling and starting, or systemd would work with the unit as it last
  // read it.
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open());
  OMBRIX_ASSIGN_OR_RETURN(auto text, UnitFile(binary.string()));
  OMBRIX_RETURN_IF_ERROR(base::MakeDirs(unit_dir, 0755));
  OMBRIX_RETURN_IF_ERROR(base::WriteFileAtomic(unit_dir / kUnitName, text, 0644));
  OMBRIX_RETURN_IF_ERROR(Call(bus.get(), "Reload", nullptr, ""));
  OMBRIX_RETURN_IF_ERROR(UnitFiles(bus.get(), true));
  return StartService(bus.get());
}

base::Error Start() {
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open());
  // Asked first so that a missing service gives ErrNotInstalled, which callers can recognise, and
  // not systemd's own message.
  if (auto path = Existing(bus.get()); !path.ok()) return path.error();
  OMBRIX_RETURN_IF_ERROR(UnitFiles(bus.get(), true));
  return StartService(bus.get());
}

base::Error Stop(std::chrono::milliseconds limit) {
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open());
  auto path = Existing(bus.get());
  if (!path.ok()) return path.error().Is(ErrNotInstalled) ? base::Error() : path.error();
  return StopAndWait(bus.get(), *path, limit);
}

base::Error Uninstall(const std::filesystem::path& unit_dir) {
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open());
  OMBRIX_ASSIGN_OR_RETURN(auto path, Existing(bus.get()));
  (void)StopAndWait(bus.get(), path, 20s);  // it is removed whether it stopped or not
  // The order matters: the unit is disabled while its file still exists, then the file goes, and
  // the final reload makes systemd drop what it had read.
  OMBRIX_RETURN_IF_ERROR(UnitFiles(bus.get(), false));
  std::error_code ec;
  // A file that is not there is no error, so a unit that lives in another folder passes this step
  // untouched.
  std::filesystem::remove(unit_dir / kUnitName, ec);
  if (ec) return base::Errorf("remove {}: {}", (unit_dir / kUnitName).string(), ec.message());
  return Call(bus.get(), "Reload", nullptr, "");
}

// sd_booted gives a negative number on failure, which counts as "no" here.
bool SystemdRuns() { return sd_booted() > 0; }

base::Error RunTransient(const std::string& unit, const std::string& description,
                         const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  if (argv.empty()) return base::Error::New("transient unit without a program");
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open());
  sd_bus* b = bus.get();

  // Both arrays borrow the callers' strings and end with the null that sd_bus_message_append_strv
  // needs; they must live until the message is built.
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  std::vector<const char*> env;
  for (const std::string& v : environment) env.push_back(v.c_str());
  env.push_back(nullptr);

  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(b, &m, kDest, kPath, kManager, "StartTransientUnit");
  Message call(m);
  // "fail" refuses the job when it would conflict with one already queued, where "replace" would
  // displace that one.
  if (r >= 0) r = sd_bus_message_append(m, "ss", unit.c_str(), "fail");
  // Opens the property list; each entry is a name and a variant, and the list stays open until the
  // closing loop below.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Description", "s", description.c_str());
  // systemd unloads the unit even after it failed, so the same unit name can be used again for
  // another attempt.
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
  if (r >= 0 && !environment.empty()) {
    // A list value does not fit the short form above, so the entry is built by hand: struct, name,
    // variant of strings. The two closes end the variant and then the struct.
    r = sd_bus_message_open_container(m, 'r', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "Environment");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(env.data()));
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "ExecStart");
  // ExecStart is a list of commands, each made of the program's path, its full argument list and a
  // flag to ignore failure.
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasb");
  // The program appears twice, as the path to execute and as argument zero: "/usr/bin/dpkg", then
  // ["/usr/bin/dpkg", "--install", ...]. systemd wants an absolute path here.
  if (r >= 0) r = sd_bus_message_append(m, "s", args[0]);
  if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(args.data()));
  // False: a non-zero exit status marks the unit as failed.
  if (r >= 0) r = sd_bus_message_append(m, "b", 0);
  // Five containers are open: the command struct, the command list, the variant, the property
  // struct and the property list. Another container opened above and left open needs another round
  // here.
  for (int i = 0; i < 5 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  // The method's last argument lists auxiliary units; a count of 0 sends it empty, but it must be
  // present for the signature to match.
  if (r >= 0) r = sd_bus_message_append(m, "a(sa(sv))", 0);
  if (r < 0) return BusError("systemd StartTransientUnit", r, nullptr);

  sd_bus_error e = SD_BUS_ERROR_NULL;
  // The reply says that systemd accepted the job; how the program itself ends is not reported
  // here.
  r = sd_bus_call(b, m, 0, &e, nullptr);
  base::Error err;
  if (r < 0) err = BusError("systemd StartTransientUnit", r, &e);
  sd_bus_error_free(&e);
  return err;
}

}  // namespace ombrix::winsvc
