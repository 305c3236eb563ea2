// The tunnel interface configured for real, inside a network namespace the test makes (the
// test enters it, so every rtnetlink call it makes lands there and nowhere else).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "fake_resolved.h"
#include "netcfg/netcfg.h"
#include "shell.h"

namespace ombrix::netcfg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Output;
using testing::Shell;

// True when a line of `text` starts with `start`.
bool HasLine(const std::string& text, const std::string& start) {
  return text.starts_with(start) || text.find("\n" + start) != std::string::npos;
}

// Turns an error into text that can be compared, so a failed lookup shows its reason in the
// EXPECT_EQ message instead of being dereferenced.
std::string Name(const base::Result<std::string>& r) {
  return r.ok() ? *r : "<" + r.error().text() + ">";
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from here, but gtest still runs TearDown, which then finds `ns_` and `dir_`
    // empty and `old_` at -1.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ns_ = "ombrix-netcfg-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Long test names are cut: with a five-digit process id, 20 characters are prefix and 40 are
    // left for the test. The min matters, since resize would pad a shorter name with zero bytes.
    ns_.resize(std::min<size_t>(ns_.size(), 60));
    ASSERT_TRUE(Shell("ip netns add " + ns_));
    // Opened before the switch: afterwards this path would lead to the test's namespace, and there
    // would be no way back.
    old_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // setns moves the calling thread alone. Threads and shell commands started from it later
    // inherit the new namespace.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    dir_ = fs::temp_directory_path() / ns_;
    fs::create_directories(dir_);
    options_.resolv_conf = dir_ / "resolv.conf";
    options_.state_dir = dir_ / "state";
    // How long Up waits for the tunnel to appear, ten times the 300ms delay in the late tunnel's
    // test.
    options_.wait = 3s;
    options_.wait_v6 = 500ms;
    options_.poll = 20ms;
    ASSERT_TRUE(base::WriteFileAtomic(options_.resolv_conf, "nameserver 192.0.2.53\n", 0644).ok());
  }
  void TearDown() override {
    // The thread leaves first: deleting the name does not free a namespace that a thread is still
    // in.
    if (old_ >= 0) {
      (void)::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
    if (!ns_.empty()) (void)Shell("ip netns del " + ns_);
    fs::remove_all(dir_);
  }
  // A veth pair with both ends up, so its carrier is on.
  void Veth(const std::string& a, const std::string& b) {
    ASSERT_TRUE(Shell("ip link add " + a + " type veth peer name " + b));
    ASSERT_TRUE(Shell("ip link set " + a + " up && ip link set " + b + " up"));
    ASSERT_TRUE(OperState(a, true));
  }

  // The kernel settles a link's operational state after its carrier changes, a moment later:
  // waits up to three seconds for `name` to be (or stop being) operationally up.
  static bool OperState(const std::string& name, bool up) {
    // The sleep is the loop's step, so a state that already fits returns at once.
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      // Comparing with `up` serves both directions. A link that does not exist prints no such text
      // and so counts as not up.
      if ((Output("ip -o link show dev " + name).find(" state UP ") != std::string::npos) == up) {
        return true;
      }
    }
    return false;
  }

  std::string ns_;
  int old_ = -1;
  fs::path dir_;
  Options options_;
};

// The tunnel turns up 300ms after Up has begun, carrying an address and a route that are not ours.
// Up has to wait for it, clear both and put its own in their place.
TEST_F(Link, UpConfiguresATunnelThatAppearsLateAndReplacesStrayAddresses) {
  // Started after SetUp entered the namespace, so its commands act there too.
  std::thread maker([] {
    std::this_thread::sleep_for(300ms);
    (void)Shell(
        "ip tuntap add mode tun name ombrix-connect && "
        "ip addr add 10.9.9.9/24 dev ombrix-connect && "
        "ip route add 203.0.113.0/24 dev ombrix-connect");
  });
  auto e = Up({"Ombrix Connect", "172.19.0.2"}, options_);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  maker.join();
  ASSERT_TRUE(e.ok()) << e.text();
  // Twice in a row ends in the same place.
  ASSERT_TRUE(Up({"Ombrix Connect", "172.19.0.2"}, options_).ok());

  std::string v4 = Output("ip -4 -o addr show dev ombrix-connect");
  EXPECT_NE(v4.find("inet 172.19.0.1/30"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("10.9.9.9"), std::string::npos) << v4;
  std::string v6 = Output("ip -6 -o addr show dev ombrix-connect");
  EXPECT_NE(v6.find("fdfe:dcba:9876::1/126"), std::string::npos) << v6;
  std::string routes = Output("ip -4 route show dev ombrix-connect");
  EXPECT_TRUE(HasLine(routes, "0.0.0.0/1 ")) << routes;
  EXPECT_TRUE(HasLine(routes, "128.0.0.0/1 ")) << routes;
  EXPECT_EQ(routes.find("203.0.113.0/24"), std::string::npos) << routes;
  std::string routes6 = Output("ip -6 route show dev ombrix-connect");
  EXPECT_TRUE(HasLine(routes6, "::/1 ")) << routes6;
  EXPECT_TRUE(HasLine(routes6, "8000::/1 ")) << routes6;
  std::string link = Output("ip -o link show dev ombrix-connect");
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  // Looks for the UP flag rather than "state UP", because a tun that no program holds open has no
  // carrier. The comma keeps LOWER_UP from matching.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  // Traffic for anywhere now takes the tunnel.
  EXPECT_NE(Output("ip route get 198.51.100.1").find("dev ombrix-connect"), std::string::npos);

  auto resolv = base::ReadFile(options_.resolv_conf);
  ASSERT_TRUE(resolv.ok());
  EXPECT_NE(resolv->find("nameserver 172.19.0.2\n"), std::string::npos);
  // The file names the tunnel's server by now, so this answer comes from what was kept, and the
  // second Up did not overwrite that.
  EXPECT_EQ(SystemDNS(options_), (std::vector<std::string>{"192.0.2.53"}));
  ASSERT_TRUE(Down({"Ombrix Connect", "172.19.0.2"}, options_).ok());
  EXPECT_EQ(*base::ReadFile(options_.resolv_conf), "nameserver 192.0.2.53\n");
}

// With IPv6 disabled on the link the kernel takes no IPv6 address there. Up must still succeed,
// and the upper half route stands for each family in the checks.
TEST_F(Link, UpWithoutIPv6ConfiguresIPv4Alone) {
  ASSERT_TRUE(
      Shell("ip tuntap add mode tun name ombrix-connect && "
            "sysctl -qw net.ipv6.conf.ombrix-connect.disable_ipv6=1"));
  auto e = Up({"Ombrix Connect", "172.19.0.2"}, options_);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_NE(Output("ip -4 route show dev ombrix-connect").find("128.0.0.0/1"), std::string::npos);
  EXPECT_EQ(Output("ip -6 route show dev ombrix-connect").find("8000::/1"), std::string::npos);
}

TEST_F(Link, UpGivesUpOnATunnelThatNeverAppearsAndTouchesNothing) {
  // Short, so that the expected failure comes soon. The elapsed time checked below shows that Up
  // used the whole wait and did not fail at its first look.
  options_.wait = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto e = Up({"Ombrix Connect", "172.19.0.2"}, options_);
  ASSERT_FALSE(e.ok());
  // The message carries the tunnel's name as the caller gave it, not the interface name made from
  // it.
  EXPECT_TRUE(e.text().starts_with("tun Ombrix Connect: ")) << e.text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(*base::ReadFile(options_.resolv_conf), "nameserver 192.0.2.53\n");
}

TEST_F(Link, DefaultInterfaceIsTheLowestMetricDefaultRouteThatIsUpAndNotOurs) {
  // A new namespace has no routes at all, so the first answer is the error for a computer without
  // a network.
  auto none = DefaultInterface("Ombrix Connect");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "компьютер не подключён к сети");

  Veth("wan0", "wan0p");
  Veth("wan1", "wan1p");
  // Addresses before routes: each /24 makes its gateway reachable, and the kernel refuses a route
  // through a gateway it cannot reach.
  ASSERT_TRUE(Shell("ip addr add 192.0.2.1/24 dev wan0 && ip addr add 198.51.100.1/24 dev wan1"));
  Veth("ombrix-connect", "ombrix-peer");  // up with a carrier: only its name says it is ours
  ASSERT_TRUE(Shell("ip route add default via 192.0.2.254 dev wan0 metric 25"));
  ASSERT_TRUE(Shell("ip route add default via 198.51.100.254 dev wan1 metric 35"));
  // Our own tunnel never counts, however good its metric.
  ASSERT_TRUE(Shell("ip route add default dev ombrix-connect metric 1"));
  // The metrics are now 1 on our tunnel, 25 on wan0 and 35 on wan1. The 1 is left out by name, so
  // 25 wins.
  auto best = DefaultInterface("Ombrix Connect");
  ASSERT_TRUE(best.ok()) << best.error().text();
  EXPECT_EQ(*best, "wan0");

  // A lower metric elsewhere wins; an interface that is down is passed over.
  ASSERT_TRUE(Shell("ip route add default via 198.51.100.254 dev wan1 metric 20"));
  // wan1 has two default routes now, 35 and 20, and its better one beats the 25 of wan0.
  EXPECT_EQ(Name(DefaultInterface("Ombrix Connect")), "wan1");
  // Taking wan1 down makes the kernel drop its IPv4 routes as well.
  ASSERT_TRUE(Shell("ip link set wan1 down"));
  EXPECT_EQ(Name(DefaultInterface("Ombrix Connect")), "wan0");
  // wan0 itself stays set up and keeps its route, so only the lost carrier rules it out. What
  // remains is our own tunnel, which does not count, hence the error below.
  ASSERT_TRUE(Shell("ip link set wan0p down"));  // no carrier on wan0 now
  ASSERT_TRUE(OperState("wan0", false));
  EXPECT_FALSE(DefaultInterface("Ombrix Connect").ok());
}

TEST_F(Link, RouteWatchHearsRouteAndLinkChanges) {
  // A netlink socket belongs to the namespace it was opened in, so this must follow the fixture's
  // switch.
  auto watch = RouteWatch::Open();
  ASSERT_TRUE(watch.ok()) << watch.error().text();
  auto quiet = (*watch)->Wait(50ms);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet) << "nothing changed yet";

  // Each change is heard, however many announcements it makes; a heard change is taken whole.
  for (const char* change :
       {"ip link add wan0 type veth peer name wan0p", "ip link set wan0 up",
        "ip addr add 192.0.2.1/24 dev wan0", "ip route add default via 192.0.2.254 dev wan0",
        "ip route del default", "ip -6 route add 2001:db8::/64 dev wan0"}) {
    // Names the failing command. The order of the list matters, since each command needs the
    // links, address or route left by those before it.
    SCOPED_TRACE(change);
    ASSERT_TRUE(Shell(change));
    auto heard = (*watch)->Wait(5s);
    ASSERT_TRUE(heard.ok());
    EXPECT_TRUE(*heard);
    // Announcements of one change may trail a moment; take them until it is quiet again.
    for (int i = 0; i < 20; ++i) {
      // Without this a late announcement of one change would answer the next change's Wait, and a
      // change that went unheard would pass. The round limit keeps steady noise from holding the
      // test forever.
      auto more = (*watch)->Wait(20ms);
      ASSERT_TRUE(more.ok());
      if (!*more) break;
    }
  }
}

// Adds a tunnel that is already there and its index. Each test starts the bus itself, because they
// differ in whether resolved is on it.
class Resolved : public Link {
 protected:
  void SetUp() override {
    Link::SetUp();
    // A skip or failed assertion in the base returns only from the base. Going on would create the
    // tunnel outside the test's namespace.
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    fs::create_directories(dir_ / "bus");
    ASSERT_TRUE(Shell("ip tuntap add mode tun name ombrix-connect"));
    // atoi stops at the colon. Empty output gives 0, which no real interface has, so the next
    // assertion catches it.
    index_ = std::atoi(Output("ip -o link show dev ombrix-connect").c_str());  // "7: ombrix-…"
    ASSERT_GT(index_, 0);
  }
  int index_ = 0;
};

TEST_F(Resolved, TheTunnelLinkGetsTheServerAndEveryNameAndTheFileStays) {
  FakeResolved resolved(dir_ / "bus", true);
  ASSERT_TRUE(resolved.ok());
  options_.bus = resolved.address();
  auto e = Up({"Ombrix Connect", "172.19.0.2"}, options_);
  ASSERT_TRUE(e.ok()) << e.text();
  std::string i = std::to_string(index_);
  // The whole list is compared, so an extra call fails too. The 2 is AF_INET, and "." is the root
  // domain, under which every name falls.
  EXPECT_EQ(resolved.Calls(), (std::vector<std::string>{"SetLinkDNS " + i + " 2:172.19.0.2",
                                                        "SetLinkDomains " + i + " .:1"}));
  EXPECT_EQ(*base::ReadFile(options_.resolv_conf), "nameserver 192.0.2.53\n");
  // A file that was not replaced needs no kept copy.
  EXPECT_FALSE(fs::exists(options_.state_dir / "resolv.conf.kept"));

  ASSERT_TRUE(Down({"Ombrix Connect", "172.19.0.2"}, options_).ok());
  EXPECT_EQ(resolved.Calls().back(), "RevertLink " + i);
  EXPECT_EQ(*base::ReadFile(options_.resolv_conf), "nameserver 192.0.2.53\n");
}

// The bus answers but nobody owns resolved's name on it. Up must take that as a reason to write
// the file, not as a failure.
TEST_F(Resolved, ABusWithoutResolvedMeansTheFile) {
  FakeResolved bus(dir_ / "bus", false);
  ASSERT_TRUE(bus.ok());
  options_.bus = bus.address();
  auto e = Up({"Ombrix Connect", "172.19.0.2"}, options_);
  ASSERT_TRUE(e.ok()) << e.text();
  EXPECT_NE(base::ReadFile(options_.resolv_conf)->find("nameserver 172.19.0.2\n"),
            std::string::npos);
  ASSERT_TRUE(Down({"Ombrix Connect", "172.19.0.2"}, options_).ok());
  EXPECT_EQ(*base::ReadFile(options_.resolv_conf), "nameserver 192.0.2.53\n");
}

// Under resolved the file names only its stub; the servers come from resolved, those of the
// default route's interface first, then its global ones, IPv4 alone.
TEST_F(Resolved, SystemDNSAsksResolvedForTheDefaultInterfacesServers) {
  ASSERT_TRUE(base::WriteFileAtomic(options_.resolv_conf, "nameserver 127.0.0.53\n", 0644).ok());
  FakeResolved resolved(dir_ / "bus", true);
  ASSERT_TRUE(resolved.ok());
  options_.bus = resolved.address();
  Veth("wan0", "wan0p");
  Veth("wan1", "wan1p");
  ASSERT_TRUE(Shell("ip addr add 192.0.2.1/24 dev wan0 && ip addr add 198.51.100.1/24 dev wan1"));
  ASSERT_TRUE(Shell("ip route add default via 192.0.2.254 dev wan0 metric 10"));
  ASSERT_TRUE(Shell("ip route add default via 198.51.100.254 dev wan1 metric 20"));
  auto index = [](const std::string& name) {
    return std::atoi(Output("ip -o link show dev " + name).c_str());
  };
  resolved.SetServers({{index_, "172.19.0.2"},
                       {index("wan1"), "198.51.100.53"},
                       {0, "203.0.113.53"},
                       {index("wan0"), "2001:db8::53"},
                       {index("wan0"), "192.0.2.53"},
                       {index("wan0"), "127.0.0.1"},
                       {index("wan0"), "192.0.2.53"},
                       {index("wan0"), "192.0.2.54"}});
  EXPECT_EQ(SystemDNS(options_),
            (std::vector<std::string>{"192.0.2.53", "192.0.2.54", "203.0.113.53"}));

  // With wan0's route gone wan1 is the default interface, so its server takes the lead and the
  // global one still follows.
  ASSERT_TRUE(Shell("ip route del default via 192.0.2.254 dev wan0"));
  EXPECT_EQ(SystemDNS(options_), (std::vector<std::string>{"198.51.100.53", "203.0.113.53"}));

  // Nothing known for the interface: the file, whatever it says.
  resolved.SetServers({});
  // An address that no earlier list held, so the answer can only have come from the file.
  ASSERT_TRUE(base::WriteFileAtomic(options_.resolv_conf, "nameserver 192.0.2.9\n", 0644).ok());
  EXPECT_EQ(SystemDNS(options_), (std::vector<std::string>{"192.0.2.9"}));
}

}  // namespace
}  // namespace ombrix::netcfg
