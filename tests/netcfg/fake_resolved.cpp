/*
 * Runs a private D-Bus daemon and, if asked to serve, answers on it as org.freedesktop.resolve1
 * from a thread of its own. Incoming method calls become one line of text each and are recorded,
 * while the DNS property is built from the servers set beforehand. Both lists are shared between
 * the bus thread and the caller under mu_. The constructor waits until the bus or the service is
 * up, and the destructor ends the thread before the daemon.
 */
#include "fake_resolved.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <chrono>

extern char** environ;

namespace ombrix::netcfg {

namespace {

using namespace std::chrono_literals;

// The pointer is the `this` that Serve registers together with the table.
FakeResolved* Self(void* userdata) { return static_cast<FakeResolved*>(userdata); }

int SetLinkDNS(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  std::string call = "SetLinkDNS " + std::to_string(index);
  if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
  // Entering returns 0 at the end of the array and a negative value on failure, so the loop ends
  // on both and the check after it tells them apart.
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) return r;
    char text[INET6_ADDRSTRLEN] = "?";
    // inet_ntop reads 4 or 16 bytes depending on the family, so the size must match first; any
    // other pair is recorded as "?".
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
      inet_ntop(family, bytes, text, sizeof text);
    }
    // The family is recorded as its number: on Linux 2 for AF_INET and 10 for AF_INET6.
    call += " " + std::to_string(family) + ":" + text;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  Self(userdata)->Record(call);
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  std::string call = "SetLinkDomains " + std::to_string(index);
  if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0) return r;
  const char* domain = nullptr;
  int routing = 0;
  // sd-bus stores a boolean as an int, so routing must not be a bool. The domain points into the
  // message and is copied into the record at once: link 3 with corp and true gives "SetLinkDomains
  // 3 corp:1".
  while ((r = sd_bus_message_read(m, "(sb)", &domain, &routing)) > 0) {
    call += std::string(" ") + domain + ":" + std::to_string(routing);
  }
  if (r < 0) return r;
  Self(userdata)->Record(call);
  return sd_bus_reply_method_return(m, "");
}

int RevertLink(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  Self(userdata)->Record("RevertLink " + std::to_string(index));
  return sd_bus_reply_method_return(m, "");
}

int DNSProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
  // r carries the first failure through the rest, as each later step runs only while it is not
  // negative.
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& s : Self(userdata)->Servers()) {
    unsigned char bytes[16];
    int family = s.address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // An address that does not parse ends the list there; the entries before it are still sent.
    if (r < 0 || inet_pton(family, s.address.c_str(), bytes) != 1) break;
    r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", s.ifindex, family);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes, family == AF_INET ? 4 : 16);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// sd-bus refers to this table for as long as it is registered, so it needs static storage. Each
// signature has to match what its handler reads or appends.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, 0),
    SD_BUS_METHOD("RevertLink", "i", "", RevertLink, 0),
    SD_BUS_PROPERTY("DNS", "a(iiay)", DNSProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

// A client of the bus at `address`, tried until the bus answers; null after 10 seconds.
sd_bus* Connect(const std::string& address) {
  // The daemon may not have made its socket yet, so each failed try is dropped and a new bus
  // object made. The deadline is checked after a try, so there is at least one.
  for (auto end = std::chrono::steady_clock::now() + 10s;;) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
      return bus;
    }
    sd_bus_flush_close_unref(bus);
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

FakeResolved::FakeResolved(const std::filesystem::path& dir, bool serve) {
  std::filesystem::path socket = dir / "bus";
  address_ = "unix:path=" + socket.string();
  std::string listen = "--address=" + address_;
  // With --nofork the spawned process stays the daemon itself, so bus_pid_ is the right one to
  // signal later.
  const char* argv[] = {"dbus-daemon", "--session",    "--nofork",
                        "--nopidfile", listen.c_str(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawn(&bus_pid_, "/usr/bin/dbus-daemon", &quiet, nullptr,
                            const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    // Tells the destructor that there is no child to end.
    bus_pid_ = -1;
    return;
  }
  if (!serve) {
    sd_bus* probe = Connect(address_);  // ready once a client gets through
    ok_ = probe != nullptr;
    sd_bus_flush_close_unref(probe);
    return;
  }
  server_ = std::thread([this] { Serve(); });
  // If Serve gives up early, ready_ stays false and this runs out its 10 seconds.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !ready_ && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ok_ = ready_;
}

// The connection is opened, used and closed on this one thread, since an sd-bus connection is not
// meant to be shared between threads.
void FakeResolved::Serve() {
  sd_bus* bus = Connect(address_);
  if (bus == nullptr) return;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", kManager, this) >= 0 &&
      sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) >= 0) {
    ready_ = true;
    while (!stop_) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      // Waits only when nothing is left to process, and for at most 50 ms, so an idle thread soon
      // sees stop_.
      if (r == 0) sd_bus_wait(bus, 50'000);
    }
  }
  sd_bus_flush_close_unref(bus);
}

FakeResolved::~FakeResolved() {
  // Joining first lets the thread close its connection while the daemon still runs. The check on
  // bus_pid_ matters because kill with -1 would signal every process it may reach, and waitpid
  // keeps the daemon from staying a zombie.
  stop_ = true;
  if (server_.joinable()) server_.join();
  if (bus_pid_ > 0) {
    kill(bus_pid_, SIGTERM);
    waitpid(bus_pid_, nullptr, 0);
  }
}

// Returns a copy, so the caller can look through it while the bus thread goes on recording.
std::vector<std::string> FakeResolved::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeResolved::Record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

void FakeResolved::SetServers(std::vector<Server> servers) {
  std::lock_guard lock(mu_);
  servers_ = std::move(servers);
}

std::vector<FakeResolved::Server> FakeResolved::Servers() {
  std::lock_guard lock(mu_);
  return servers_;
}

}  // namespace ombrix::netcfg
