// The service program as a whole: its command line, start-up with the state file, the local
// API it opens, and a clean stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json_full.h"
#include "http_client.h"
#include "temp_dir.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real program as a child process, one at a time in pid_, and judges it by exit code,
// output files, state file and socket. Tests call Spawn, then WaitForAPI if they need the service
// up, then Reap.
class OmbrixdTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The guard matters: kill with pid -1 would signal every process the user may signal. A
    // positive pid here means a test stopped early or Reap timed out.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path state() const { return dir_ / "state"; }
  std::string sock() const { return (dir_ / "api.sock").string(); }
  // An unreadable or absent file gives an empty string, so the comparison in the test fails
  // instead of the helper.
  std::string Slurp(const fs::path& p) const {
    auto r = base::ReadFile(p);
    return r.ok() ? *r : std::string();
  }

  // Starts ombrixd with its state and socket in the test folder; output goes to files.
  void Spawn(const std::vector<std::string>& args) {
    pid_ = ::fork();
    // In the child, only exec or _exit may follow. _exit(127) is reached if exec fails, and it
    // ends the copy without running the test program's exit handlers.
    if (pid_ == 0) {
      ::setenv("OMBRIX_CONNECT_STATE", state().c_str(), 1);
      ::setenv("OMBRIX_CONNECT_PIPE", sock().c_str(), 1);
      ::unsetenv("INVOCATION_ID");
      // O_TRUNC makes each file hold the latest run only, so a test must read a log before it
      // spawns again.
      int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(OMBRIXD_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      ::execv(OMBRIXD_PATH, argv.data());
      ::_exit(127);
    }
  }
  // Waits for the spawned process to exit and returns its exit code (-1 on a signal or timeout).
  int Reap(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can keep to its
      // time limit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as collected, so TearDown leaves alone a pid the system may reuse. After
        // a timeout pid_ stays set, and TearDown kills the process.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  int RunToEnd(const std::vector<std::string>& args) {
    Spawn(args);
    return Reap();
  }
  bool WaitForAPI() {
    // 500 tries with 20 ms pauses give about 10 seconds, plus the time the calls themselves take.
    for (int i = 0; i < 500; ++i) {
      if (testing::Call(sock(), "GET", "/v1/status", "", 2s).status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string InstallID() {
    return (*base::ParseJson(Slurp(state() / "state.json")))["install_id"].get<std::string>();
  }

  testing::TempDir tmp_{"ombrixd"};
  // Refers into tmp_, so tmp_ must stay declared before it.
  const fs::path& dir_ = tmp_.path();
  pid_t pid_ = -1;
};

TEST_F(OmbrixdTest, Verbs) {
  EXPECT_EQ(RunToEnd({"version", "extra", "words"}), 0);
  EXPECT_EQ(Slurp(dir_ / "out"), "ombrixd v0.5.2, Penumbra 1.0.0\n");

  // Exit code 2 stands for a wrong command line and 1, as for install below, for a command that
  // failed.
  EXPECT_EQ(RunToEnd({"bogus"}), 2);
  std::string usage = Slurp(dir_ / "err");
  EXPECT_EQ(
      usage.rfind("ombrixd v0.5.2 — служба Ombrix Connect\n\n  ombrixd             запустить", 0),
      0u);
  EXPECT_NE(usage.find("  ombrixd version     версии службы и Penumbra\n"), std::string::npos);

  // The valid verb after the unknown flag must not rescue the call: flags are checked first.
  EXPECT_EQ(RunToEnd({"-nope", "version"}), 2);
  EXPECT_EQ(Slurp(dir_ / "err").rfind("flag provided but not defined: -nope\nombrixd v0.5.2", 0),
            0u);

  EXPECT_EQ(RunToEnd({"-debug", "version"}), 0);
  EXPECT_EQ(RunToEnd({"install"}), 1);
  EXPECT_EQ(Slurp(dir_ / "err").rfind("ombrixd: ", 0), 0u);
}

TEST_F(OmbrixdTest, FirstStartWritesStateAndTheSecondKeepsIt) {
  Spawn({"-debug"});
  ASSERT_TRUE(WaitForAPI()) << Slurp(dir_ / "err");
  auto status = base::ParseJson(testing::Call(sock(), "GET", "/v1/status").body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "disconnected");
  std::string id = InstallID();
  // 37 characters are the 5 of "desk-" and 32 more.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("desk-", 0), 0u);
  EXPECT_EQ(Slurp(state() / "state.json").back(), '}');

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Reap(10s), 0);
  EXPECT_FALSE(fs::exists(sock())) << "the socket file goes with the service";
  std::string log = Slurp(dir_ / "err");
  EXPECT_NE(log.find("level=INFO msg=started version=v0.5.2 core=1.0.0 state="), std::string::npos)
      << log;

  Spawn({});
  ASSERT_TRUE(WaitForAPI());
  // The id is created once and then read back; a new one on each start would make the same
  // installation look like another.
  EXPECT_EQ(InstallID(), id);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(Reap(10s), 0);
  EXPECT_FALSE(fs::exists(sock()));
}

TEST_F(OmbrixdTest, CorruptStateStopsTheStartAndStaysAsItWas) {
  fs::create_directories(state());
  // The text breaks off after a readable install_id, so the test also rules out a start that
  // salvages the id and rewrites the file.
  const std::string corrupt = "{\"install_id\": \"desk-x\", oops";
  ASSERT_TRUE(base::WriteFileAtomic(state() / "state.json", corrupt, 0644).ok());
  EXPECT_EQ(RunToEnd({}), 1);
  EXPECT_EQ(Slurp(state() / "state.json"), corrupt);
  std::string log = Slurp(dir_ / "err");
  EXPECT_NE(log.find("level=ERROR msg=exit err=\"state: "), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(sock()));
}

TEST_F(OmbrixdTest, SecondInstanceOnTheSameSocketFails) {
  Spawn({});
  ASSERT_TRUE(WaitForAPI());
  pid_t first = pid_;
  // A state folder of its own leaves the socket as the only thing the two instances share, so the
  // failure must come from there.
  fs::path other = dir_ / "second";
  // Forked by hand because Spawn would overwrite pid_ and empty the first instance's log.
  pid_t second = ::fork();
  if (second == 0) {
    ::setenv("OMBRIX_CONNECT_STATE", other.c_str(), 1);
    ::setenv("OMBRIX_CONNECT_PIPE", sock().c_str(), 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(OMBRIXD_PATH, OMBRIXD_PATH, nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing::Call(sock(), "GET", "/v1/status").status, 200);  // the first still serves
  pid_ = first;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Reap(10s), 0);
}

// Under systemd the service reports readiness and stopping over the notification socket and
// ends on SIGTERM. A PID namespace gives the program the parent (PID 1) a service has.
TEST_F(OmbrixdTest, ServiceModeNotifiesTheServiceManagerAndStopsOnTerm) {
  if (::geteuid() != 0 || std::system("command -v unshare >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and unshare for a PID namespace";
  }
  std::string notify = (dir_ / "notify.sock").string();
  // A datagram socket keeps each notification a separate message. It is bound before the fork, so
  // READY=1 waits in the queue even if it is sent before receive runs.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // After 10 seconds without a message recvmsg fails and receive returns an empty string, so a
  // silent service fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Reads one notification and the sender's pid.
  auto receive = [&](pid_t& sender) {
    char buf[256];
    char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) return std::string();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      // The kernel translates this pid into the receiver's namespace, so the test can signal the
      // service with it although the service sees a different number for itself.
      if (c->cmsg_type == SCM_CREDENTIALS) sender = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
    }
    return std::string(buf, size_t(n));
  };

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("OMBRIX_CONNECT_STATE", state().c_str(), 1);
    ::setenv("OMBRIX_CONNECT_PIPE", sock().c_str(), 1);
    ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
    int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    // The shell becomes PID 1 of the new namespace and the service its child. Waiting on $! passes
    // the service's exit code up through unshare to Reap. With --kill-child, killing unshare in
    // TearDown takes the rest down too.
    std::string script = std::string("\"") + OMBRIXD_PATH + "\" & wait $!";
    ::execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "sh", "-c", script.c_str(),
             nullptr);
    ::_exit(127);
  }
  pid_t service = 0;
  EXPECT_EQ(receive(service), "READY=1");
  // Must stop the test if no sender was found: kill with pid 0 would signal the test's own process
  // group.
  ASSERT_GT(service, 0);
  ASSERT_TRUE(WaitForAPI());
  ::kill(service, SIGTERM);
  pid_t again = 0;
  EXPECT_EQ(receive(again), "STOPPING=1");
  EXPECT_EQ(Reap(15s), 0);
  EXPECT_FALSE(fs::exists(sock()));
  ::close(fd);
  EXPECT_NE(Slurp(dir_ / "err").find("msg=started"), std::string::npos);
}

}  // namespace
}  // namespace ombrix
