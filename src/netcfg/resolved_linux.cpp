/*
 * Each public function here opens its own connection to the bus, does its work and drops the
 * connection on return, so no state is shared between calls. Changes to a link take the same path:
 * NewCall addresses resolved's manager object, the arguments are appended in the order of the
 * method's signature, and Call sends the message and waits for the answer. sd-bus reports failure
 * as a negative errno, which becomes a base::Error here, with resolved's own message when it sent
 * one. ResolvedRuns instead turns any failure into false.
 */
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "netcfg/resolved.h"

namespace ombrix::netcfg {

namespace {

constexpr char kService[] = "org.freedesktop.resolve1";
constexpr char kPath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";

struct BusUnref {
  // Flushing first sends messages still queued, which a plain unref would drop.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Frees an sd_bus_error however the call ended.
struct CallError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~CallError() { sd_bus_error_free(&e); }
  // `r` is the negative errno of the failed call, hence the sign change. The text sent over the
  // bus is preferred because it says more than the errno.
  base::Error Text(const char* what, int r) const {
    return base::Errorf("resolved {}: {}", what,
                        sd_bus_error_is_set(&e) ? e.message : std::strerror(-r));
  }
};

base::Result<Bus> Open(const std::string& address) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    // The order matters: address and client mode must be set before the start. Client mode makes
    // sd-bus say Hello to the bus daemon, which accepts no other call before that.
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Taken over before `r` is checked, so that a connection that failed halfway is released too.
  Bus bus(raw);
  if (r < 0) return base::Errorf("system bus: {}", std::strerror(-r));
  return bus;
}

base::Error Call(sd_bus* bus, const char* method, sd_bus_message* m) {
  CallError err;
  sd_bus_message* reply = nullptr;
  // A timeout of 0 selects sd-bus's default. On failure `reply` stays null, which the unref
  // accepts.
  int r = sd_bus_call(bus, m, 0, &err.e, &reply);
  sd_bus_message_unref(reply);
  return r < 0 ? err.Text(method, r) : base::Error();
}

base::Result<Message> NewCall(sd_bus* bus, const char* method) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method);
  if (r < 0) return base::Errorf("resolved {}: {}", method, std::strerror(-r));
  return Message(m);
}

}  // namespace

bool ResolvedRuns(const std::string& address) {
  auto bus = Open(address);
  if (!bus.ok()) return false;
  CallError err;
  sd_bus_message* reply = nullptr;
  // The question goes to the bus daemon, not to resolved, because a call to resolved itself could
  // start it.
  int r = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &err.e, &reply, "s", kService);
  Message owned(reply);
  // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for the write.
  int has = 0;
  if (r < 0 || sd_bus_message_read(reply, "b", &has) < 0) return false;
  return has != 0;
}

base::Error ResolvedSetLink(const std::string& address, int ifindex, const std::string& dns) {
  // inet_pton fills this in network byte order, the order in which the bytes are sent below.
  in_addr a{};
  if (::inet_pton(AF_INET, dns.c_str(), &a) != 1) {
    return base::Errorf("{} is no IPv4 address", dns);
  }
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open(address));
  {
    OMBRIX_ASSIGN_OR_RETURN(auto m, NewCall(bus.get(), "SetLinkDNS"));
    int r = sd_bus_message_append(m.get(), "i", ifindex);
    // The arguments are "ia(iay)": the link, then an array with one pair of family and address
    // bytes. Containers close innermost first, and after the first failure the remaining steps are
    // skipped.
    if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(iay)");
    if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m.get(), "i", AF_INET);
    if (r >= 0) r = sd_bus_message_append_array(m.get(), 'y', &a, sizeof a);
    if (r >= 0) r = sd_bus_message_close_container(m.get());
    if (r >= 0) r = sd_bus_message_close_container(m.get());
    if (r < 0) return base::Errorf("resolved SetLinkDNS: {}", std::strerror(-r));
    OMBRIX_RETURN_IF_ERROR(Call(bus.get(), "SetLinkDNS", m.get()));
  }
  // "~." with the routing-only flag: every name is asked on this link.
  OMBRIX_ASSIGN_OR_RETURN(auto m, NewCall(bus.get(), "SetLinkDomains"));
  // The first 1 is the number of array elements, the last 1 the routing-only flag of the domain
  // ".".
  int r = sd_bus_message_append(m.get(), "ia(sb)", ifindex, 1, ".", 1);
  if (r < 0) return base::Errorf("resolved SetLinkDomains: {}", std::strerror(-r));
  return Call(bus.get(), "SetLinkDomains", m.get());
}

base::Error ResolvedRevertLink(const std::string& address, int ifindex) {
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open(address));
  OMBRIX_ASSIGN_OR_RETURN(auto m, NewCall(bus.get(), "RevertLink"));
  int r = sd_bus_message_append(m.get(), "i", ifindex);
  if (r < 0) return base::Errorf("resolved RevertLink: {}", std::strerror(-r));
  return Call(bus.get(), "RevertLink", m.get());
}

base::Result<std::vector<std::string>> ResolvedServers(const std::string& address, int ifindex) {
  OMBRIX_ASSIGN_OR_RETURN(auto bus, Open(address));
  CallError err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_get_property(bus.get(), kService, kPath, kManager, "DNS", &err.e, &raw, "a(iiay)");
  // `reply` owns the message and `raw` goes on reading it. `bytes` below points into the message,
  // so it must not outlive `reply`.
  Message reply(raw);
  if (r < 0) return err.Text("DNS", r);
  std::vector<std::string> link, global;
  if ((r = sd_bus_message_enter_container(raw, 'a', "(iiay)")) < 0) return err.Text("DNS", r);
  // Positive means another entry was entered, 0 the end of the array and negative an error, which
  // is why `r` is checked again after the loop.
  while ((r = sd_bus_message_enter_container(raw, 'r', "iiay")) > 0) {
    int32_t index = 0, family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(raw, "ii", &index, &family)) < 0 ||
        (r = sd_bus_message_read_array(raw, 'y', &bytes, &size)) < 0 ||
        (r = sd_bus_message_exit_container(raw)) < 0) {
      return err.Text("DNS", r);
    }
    char text[INET6_ADDRSTRLEN];
    // inet_ntop reads 4 or 16 bytes going by the family alone, so the length has to match first. A
    // skipped entry has already been exited, so the loop goes on with the next one.
    bool sized = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
    if (!sized || ::inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
    if (index == ifindex) link.emplace_back(text);
    // Index 0 marks a global server. With `ifindex` 3, the entries (0, A), (3, B), (2, C) give B,
    // A.
    if (index == 0) global.emplace_back(text);
  }
  if (r < 0) return err.Text("DNS", r);
  link.insert(link.end(), global.begin(), global.end());
  return link;
}

}  // namespace ombrix::netcfg
