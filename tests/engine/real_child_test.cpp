// The child protocol end to end with the real core child: the test program built here and,
// when the service program is part of the build, `ombrixd core` itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_full.h"
#include "engine/process.h"
#include "engine/spawn.h"
#include "loopback.h"
#include "process_peer.h"

namespace ombrix::engine {

namespace {

using namespace std::chrono_literals;
using base::Json;

// No test using this configuration connects to the inbound, so port 0 will do and no fixed number
// can clash.
std::string LocalConfig(const char* loglevel = "error") {
  return Json{
      {"log", {{"loglevel", loglevel}}},
      {"inbounds",
       Json::array({{{"tag", "in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", 0}}})},
      {"outbounds", Json::array({{{"tag", "p0"}, {"protocol", "freedom"}}})},
      {"stats", Json::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}}}}}}
      .dump(2);
}

// Children of this test process, from /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries without a readable stat line, such as those that are not processes or one that has
    // just ended, are skipped.
    if (!std::getline(stat, line)) continue;
    // The line reads "pid (name) state ppid ...", and the name may itself hold blanks or brackets,
    // so the search is for the last ")". From "12 (a b) S 7" the rest is "S 7": state S, parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie is dead but not yet waited for, so it does not count. The name is turned into a
    // number only after the parent matched, which keeps entries like "self" away from stoi.
    if (ppid == getpid() && state != 'Z') out.push_back(pid_t(std::stoi(entry.path().filename())));
  }
  return out;
}

bool eventually(const std::function<bool()>& cond) {
  // At most 500 waits of 10 ms, about five seconds, then one last check.
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// Each TEST_P runs once for every program in kChildren, with a fresh Process whose path is set
// before the test starts it.
class RealChild : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    p.exe = GetParam();
    p.request_timeout = 2s;
  }
  Process p;
};

TEST_P(RealChild, StartsAndAnswers) {
  testing::internal::CaptureStderr();
  // The "info" level is needed for the "started" message expected below; the default here is
  // "error".
  base::Error err = p.Start(LocalConfig("info"));
  std::string noise = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.text() << "\n" << noise;
  // Replies are consumed by the parent, so their marker must not show up in what it passes on to
  // standard error.
  EXPECT_EQ(noise.find("\036OB"), std::string::npos) << "a reply leaked: " << noise;
  EXPECT_NE(noise.find("msg=started"), std::string::npos) << noise;
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(p.Sum({"outbound>>>p0>>>traffic>>>uplink", "no>>>such>>>counter"}), 0);
  // Sum gives 0 for a failed request as well, so the raw reply shows that the child did answer.
  EXPECT_EQ(ProcessTestPeer::Request(p, "sum no,such,names").value(), "0");
  EXPECT_EQ(p.Sum({}), 0);
  EXPECT_EQ(ProcessTestPeer::Request(p, "sum ").value(), "err unknown command");
  EXPECT_EQ(ProcessTestPeer::Request(p, "obs").value(), "null");
  EXPECT_TRUE(p.Observation().empty());
  EXPECT_TRUE(p.Alive());
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_FALSE(p.Alive());
}

TEST_P(RealChild, RefusalIsOneTrimmedLine) {
  // In the raw string "\n" is a JSON escape, so the protocol name holds a real line break. The
  // message quotes the name with the break escaped again, which keeps the refusal on one line.
  base::Error err = p.Start(R"({"outbounds": [{"tag": "p0", "protocol": "warp\ndrive"}]})");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().find('\n'), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(" > "), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(R"(unknown protocol "warp\ndrive")"), std::string::npos) << err.text();
  EXPECT_FALSE(p.Alive());
}

TEST_P(RealChild, KilledFromOutside) {
  ASSERT_TRUE(p.Start(LocalConfig()).ok());
  std::vector<pid_t> kids = children();
  // Exactly one child means that the id found belongs to `p` and that no earlier test left a
  // process running.
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(kill(kids[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !p.Alive(); }));
  auto reply = ProcessTestPeer::Request(p, "obs");
  ASSERT_FALSE(reply.ok());
  const std::string& text = reply.error().text();
  EXPECT_TRUE(text.rfind("core exited: ", 0) == 0 || text.rfind("core: ", 0) == 0) << text;
  EXPECT_EQ(p.Sum({"outbound>>>p0>>>traffic>>>uplink"}), 0);
}

TEST(CoreChild, OutputOfTheCoreGoesToStandardError) {
  setenv("CORE_CHILD_NOISE", "1", 1);
  Process p(CORE_CHILD);
  testing::internal::CaptureStderr();
  base::Error err = p.Start(LocalConfig());
  // Gives the core time to print, so its output is under way when the requests begin.
  std::this_thread::sleep_for(20ms);
  std::vector<int64_t> sums;
  // A failed Sum would be 0 as well, so the sums alone prove little. A request without an answer
  // gets the child killed, which is why Alive is checked after them.
  for (int i = 0; i < 20; ++i) sums.push_back(p.Sum({"outbound>>>p0>>>traffic>>>uplink"}));
  bool alive = p.Alive();
  EXPECT_TRUE(p.Stop().ok());
  std::string noise = testing::internal::GetCapturedStderr();
  // Removed before the first ASSERT, which could return early and leave the variable to later
  // tests.
  unsetenv("CORE_CHILD_NOISE");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sums, std::vector<int64_t>(20, 0));
  EXPECT_TRUE(alive);
  EXPECT_NE(noise.find("core noise 0 on standard output\n"), std::string::npos) << noise;
}

// Reads one reply line straight from a child.
std::string ReadLine(ChildProcess& c) {
  std::string line;
  char ch;
  // Reads one byte at a time so that nothing after the line end is taken from the pipe. At the end
  // of the output it returns what it has, which is "" when nothing was written.
  while (line.empty() || line.back() != '\n') {
    auto n = c.Read(&ch, 1);
    if (!n.ok() || *n == 0) break;
    line += ch;
  }
  return line;
}

TEST_P(RealChild, ExitStatus) {
  auto child = ChildProcess::Start(GetParam(), {"core"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  // There is no Process in between to compact the configuration, so the test makes the single line
  // itself.
  ASSERT_TRUE((*child)->Write(base::Compact(Json::parse(LocalConfig())) + "\n").ok());
  EXPECT_EQ(ReadLine(**child), "\036OB ok\n");
  auto closed = std::chrono::steady_clock::now();
  (*child)->CloseInput();
  EXPECT_EQ((*child)->Wait(), 0);
  // Closing the input has to end the child promptly, not just eventually.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);

  auto refused = ChildProcess::Start(GetParam(), {"core"});
  ASSERT_TRUE(refused.ok());
  // Valid JSON of the wrong shape: the child replies with an error and exits with 1.
  ASSERT_TRUE((*refused)->Write("{\"outbounds\": 5}\n").ok());
  EXPECT_EQ(ReadLine(**refused).rfind("\036OB err ", 0), 0u);
  EXPECT_EQ((*refused)->Wait(), 1);

  auto empty = ChildProcess::Start(GetParam(), {"core"});
  ASSERT_TRUE(empty.ok());
  (*empty)->CloseInput();
  // With no configuration line there is nothing to reply to, yet the status is still 1.
  EXPECT_EQ(ReadLine(**empty), "");
  EXPECT_EQ((*empty)->Wait(), 1);
}

// How a SOCKS5 CONNECT through the child ended.
enum class Tunnel { kOpen, kRefused, kHung };

// A CONNECT to 127.0.0.1:`target` through the proxy at `proxy`; `fd` stays open when Open.
Tunnel OpenTunnel(uint16_t proxy, uint16_t target, int& fd) {
  using namespace testing_peers;
  fd = ConnectLoopback(proxy);
  if (fd < 0) return Tunnel::kRefused;
  // With a limit of five seconds on each read, a proxy that accepts and then says nothing ends in
  // EAGAIN instead of blocking the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[10];
  // The port goes in network order, high byte first: 8080 becomes 31 and 144.
  std::string connect = {5, 1, 0, 1, 127, 0, 0, 1, char(target >> 8), char(target & 0xff)};
  // The ten bytes of the answer are read as 2 + 8. The status is in the second byte, so a refusal
  // is recognised without waiting for an address that may not follow.
  bool ok = WriteAll(fd, std::string{5, 1, 0}) && ReadFull(fd, reply, 2) && reply[1] == 0 &&
            WriteAll(fd, connect) && ReadFull(fd, reply, 2) && reply[1] == 0 &&
            ReadFull(fd, reply + 2, 8);
  if (ok) return Tunnel::kOpen;
  // Looked at before close, which may change errno.
  bool hung = errno == EAGAIN || errno == EWOULDBLOCK;
  close(fd);
  fd = -1;
  return hung ? Tunnel::kHung : Tunnel::kRefused;
}

// The four bytes must travel to the origin and back, so this shows that the tunnel works in both
// directions.
bool Echoes(int fd) {
  char back[4];
  return testing_peers::WriteAll(fd, "ping") && testing_peers::ReadFull(fd, back, 4) &&
         std::string(back, 4) == "ping";
}

// The tunnel test has to connect to the inbound and so needs a port known in advance, unlike
// LocalConfig here.
uint16_t FreePort() {
  uint16_t port = 0;
  int fd = testing_peers::ListenLoopback(port);
  close(fd);
  return port;
}

// The child started under a descriptor limit of its own (prlimit), asked for more tunnels
// than that limit allows when it stays as it is.
TEST_P(RealChild, UnderADescriptorLimit) {
  const char* prlimit = "/usr/bin/prlimit";
  if (access(prlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  // The echo server runs in the test process, so its descriptors do not count against the child's
  // limit.
  testing_peers::Server origin(testing_peers::echo);
  // A tunnel takes two sockets in the child, one to the client and one to the target. 40 tunnels
  // need at least 80 descriptors: too many for 64, well within 1024.
  constexpr int kTunnels = 40;
  struct Case {
    const char* nofile;  // soft:hard
    bool all_open;       // the child raises its soft limit to the hard one
  };
  for (Case c : {Case{"64:64", false}, Case{"64:1024", true}}) {
    SCOPED_TRACE(c.nofile);
    uint16_t port = FreePort();
    Json config = {
        {"log", {{"loglevel", "error"}}},
        {"inbounds",
         Json::array(
             {{{"tag", "in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", port}}})},
        {"outbounds", Json::array({{{"tag", "p0"}, {"protocol", "freedom"}}})}};
    // prlimit sets the limit and then becomes the given program, so the pipes and the exit status
    // are those of the core child.
    auto child =
        ChildProcess::Start(prlimit, {std::string("--nofile=") + c.nofile, GetParam(), "core"});
    ASSERT_TRUE(child.ok()) << child.error().text();
    ASSERT_TRUE((*child)->Write(base::Compact(config) + "\n").ok());
    ASSERT_EQ(ReadLine(**child), "\036OB ok\n");

    std::vector<int> open;
    int refused = 0, hung = 0;
    for (int i = 0; i < kTunnels; ++i) {
      int fd = -1;
      switch (OpenTunnel(port, origin.port(), fd)) {
        case Tunnel::kOpen:
          // Opened tunnels are held until the loop is over, since only together do they use up the
          // limit.
          open.push_back(fd);
          break;
        case Tunnel::kRefused:
          ++refused;
          break;
        case Tunnel::kHung:
          ++hung;
          break;
      }
    }
    // When descriptors run out, a client must be turned away, not left waiting.
    EXPECT_EQ(hung, 0);
    if (c.all_open) {
      EXPECT_EQ(int(open.size()), kTunnels);
    } else {
      // The exact number depends on what else the child keeps open, so only "some opened, some
      // refused" is required.
      EXPECT_GT(open.size(), 0u);
      EXPECT_GT(refused, 0);
    }
    for (int fd : open) EXPECT_TRUE(Echoes(fd));
    for (int fd : open) close(fd);

    // Once the tunnels are gone their descriptors come back, and new tunnels open again.
    int fd = -1;
    Tunnel again = Tunnel::kRefused;
    // The child may need a moment to notice the closed tunnels, so a refusal is retried up to 100
    // times, 20 ms apart. An open or hung tunnel ends the loop.
    for (int i = 0; i < 100 && again == Tunnel::kRefused; ++i) {
      std::this_thread::sleep_for(20ms);
      again = OpenTunnel(port, origin.port(), fd);
    }
    EXPECT_EQ(again, Tunnel::kOpen);
    // OpenTunnel leaves -1 here unless the tunnel opened.
    if (fd >= 0) {
      EXPECT_TRUE(Echoes(fd));
      close(fd);
    }
    (*child)->CloseInput();
    EXPECT_EQ((*child)->Wait(), 0);
  }
}

// The service program joins the list only when the build defines its path; the test program is
// there in either case.
const char* kChildren[] = {
    CORE_CHILD,
#ifdef OMBRIXD
    OMBRIXD,
#endif
};

INSTANTIATE_TEST_SUITE_P(Children, RealChild, testing::ValuesIn(kChildren),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // The file name becomes part of the test name. GoogleTest accepts only
                           // letters, digits and underscores there and wants each name to be
                           // unique, so the programs must be named accordingly.
                           return std::filesystem::path(info.param).filename().string();
                         });

}  // namespace
}  // namespace ombrix::engine
