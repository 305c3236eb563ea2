#include "fake_resolved.h"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

namespace ombrix::netcfg {

namespace {

FakeResolved* Self(void* userdata) { return static_cast<FakeResolved*>(userdata); }

int SetLinkDNS(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int32_t index = 0;
  int r = sd_bus_message_read(m, "i", &index);
  if (r < 0) return r;
  std::string call = "SetLinkDNS " + std::to_string(index);
  if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
    int32_t family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
    if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) return r;
    char text[INET6_ADDRSTRLEN] = "?";
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
      inet_ntop(family, bytes, text, sizeof text);
    }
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
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& s : Self(userdata)->Servers()) {
    unsigned char bytes[16];
    int family = s.address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (r < 0 || inet_pton(family, s.address.c_str(), bytes) != 1) break;
    r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", s.ifindex, family);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes, family == AF_INET ? 4 : 16);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, 0),
    SD_BUS_METHOD("RevertLink", "i", "", RevertLink, 0),
    SD_BUS_PROPERTY("DNS", "a(iiay)", DNSProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeResolved::FakeResolved(const std::filesystem::path& dir, bool serve) {
  if (!bus_.Start("unix:path=" + (dir / "bus").string())) return;
  if (serve) {
    service_ = std::make_unique<ombrix::testing::BusService>(
        bus_.address(),
        std::vector<ombrix::testing::BusObject>{
            {"/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", kManager, this}},
        std::vector<std::string>{"org.freedesktop.resolve1"});
  }
  ok_ = !serve || service_->ok();
}

FakeResolved::~FakeResolved() { service_.reset(); }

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
