// The installed package keeps itself up to date: this build's package installed in a scratch
// Debian 12 root, its service running there, and a local release feed (this test's key, in the
// test's own network namespace) offering the package of the next version. Bad offers are
// refused with their message and change nothing; a cut download goes on where it stopped; the
// good one ends with the new version installed and, once the service is started again as
// systemd would after the upgrade, running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "fake_feed.h"
#include "ombrix/build_settings.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  // Stays -1 when the command could not be started or did not exit normally, so a comparison with
  // 0 or 1 fails then too.
  int code = -1;
  std::string out;  // standard output and error together
};

Outcome Sh(const std::string& command) {
  Outcome o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
  int status = ::pclose(p);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// A file's text, for failure messages.
std::string Text(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : "(no " + path.string() + ")";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Each test gets an unpacked root with this build's package installed and its service running,
// plus the next version's package in memory. The feed runs in the test process, outside the root;
// the `connect` commands and the service run inside it through chroot.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The feed's address and key are compiled into the build, so the test can only run against a
    // build made for them; any other is skipped before anything is unpacked.
    if (std::string(settings::kFeedBase) != "https://127.0.0.1:9/api") {
      GTEST_SKIP() << "this build's release feed is not the local test feed";
    }
    auto pem = base::ReadFile(TEST_KEY);
    ASSERT_TRUE(pem.ok()) << pem.error();
    feed_ = std::make_unique<testing::FakeFeed>(*pem, 9);
    if (base::Base64(feed_->PublicKey()) != settings::kReleaseKey) {
      GTEST_SKIP() << "this build does not trust the test release key";
    }
    // A new network namespace starts with its loopback interface down, and the feed is reached
    // over 127.0.0.1.
    ASSERT_EQ(Sh("ip link set lo up").code, 0);

    // The script's whole output, standard error included, is taken as the tarball's path, with
    // Trim removing the final newline.
    Outcome tarball = Sh(std::string(ROOT_SH) + " make " + DEB_PATH + " " + CACHE_DIR);
    ASSERT_EQ(tarball.code, 0) << tarball.out;
    root_ = fs::path(WORK_DIR) / "root";
    Outcome unpacked =
        Sh(std::string(ROOT_SH) + " unpack " + Trim(tarball.out) + " " + root_.string());
    ASSERT_EQ(unpacked.code, 0) << unpacked.out;
    ASSERT_EQ(Sh("mount -t proc proc " + root_.string() + "/proc").code, 0);
    // Set only after the mount succeeded, so TearDown unmounts just what was mounted.
    mounted_ = true;

    // The feed's certificate is the root's only trusted one.
    fs::create_directories(root_ / "etc/ssl/certs");
    fs::copy_file(feed_->CAFile(), root_ / "etc/ssl/certs/ca-certificates.crt",
                  fs::copy_options::overwrite_existing);

    // The last number of the version goes up by one: 0.5.2 gives 0.5.3. With 0.5.9 the result
    // would be 0.5.10, one character longer, and the length check below stops the test.
    old_ = Trim(Sh(std::string("dpkg-deb -f ") + DEB_PATH + " Version").out);
    int patch = std::stoi(old_.substr(old_.rfind('.') + 1));
    next_ = old_.substr(0, old_.rfind('.') + 1) + std::to_string(patch + 1);
    ASSERT_EQ(old_.size(), next_.size()) << "the next version must be as long: " << old_;
    fs::path next_deb = fs::path(WORK_DIR) / ("ombrix-connect_" + next_ + "_amd64.deb");
    Outcome made =
        Sh(std::string(ROOT_SH) + " next " + DEB_PATH + " " + next_deb.string() + " " + next_);
    ASSERT_EQ(made.code, 0) << made.out;
    next_bytes_ = *base::ReadFile(next_deb);

    fs::copy_file(DEB_PATH, root_ / "tmp/this.deb", fs::copy_options::overwrite_existing);
    Outcome installed = InRoot("dpkg --install /tmp/this.deb");
    ASSERT_EQ(installed.code, 0) << installed.out;
    ASSERT_EQ(InstalledVersion(), old_);
    StartService();
  }

  // Runs after a skipped or failed SetUp as well, so each step copes with a state that was never
  // reached. The service goes first, then its /proc; a failed test keeps its root for a look at
  // it, and --one-file-system keeps rm out of anything still mounted there.
  void TearDown() override {
    StopService();
    if (mounted_) (void)Sh("umount -l " + root_.string() + "/proc");
    if (!root_.empty() && !HasFailure()) (void)Sh("rm -rf --one-file-system " + root_.string());
  }

  // The command passes through the host's shell before chroot, so its quoting is resolved there.
  // `env -i` clears the environment, leaving only the PATH given here.
  Outcome InRoot(const std::string& command) {
    return Sh("chroot " + root_.string() + " /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin " +
              command);
  }
  std::string InstalledVersion() {
    // The single quotes keep the shell from expanding ${Version}, which is meant for dpkg-query.
    return Trim(InRoot("dpkg-query -W -f='${Version}' ombrix-connect").out);
  }
  fs::path Updates() const { return root_ / "var/lib/ombrix/connect/updates"; }
  std::string ServiceLog() { return Text(fs::path(WORK_DIR) / "ombrixd.log"); }

  void StartService() {
    fs::path sock = root_ / "run/ombrix-connect.sock";
    std::error_code ec;
    // The socket's appearance is the sign that the service is up, so one left by an earlier run
    // must go first or the wait below would end at once.
    fs::remove(sock, ec);
    std::string log = (fs::path(WORK_DIR) / "ombrixd.log").string();
    std::string root = root_.string();
    const char* argv[] = {"chroot", root.c_str(), "/usr/bin/ombrixd", nullptr};
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Sanitizer options are the only variables passed on from the test's own environment.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the first run's output when the test starts the service a second time.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int r =
        posix_spawnp(&service_, "chroot", &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(r, 0);
    // Waits up to 600 × 50 ms, or 30 seconds.
    for (int i = 0; i < 600 && !fs::exists(sock); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(sock)) << ServiceLog();
  }

  // Asks with SIGTERM, allows 400 × 50 ms, or 20 seconds, and then kills. Both ways reap the child
  // and reset `service_`, so a second call, such as TearDown's after the test's own, does nothing.
  void StopService() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(service_, nullptr, WNOHANG) == service_) {
        service_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(service_, SIGKILL);
    ::waitpid(service_, nullptr, 0);
    service_ = -1;
  }

  apps::Update Release(const apps::Artifact& a) {
    apps::Update u;
    u.version_name = "v" + next_;
    u.changelog = "Следующая версия";
    u.artifacts = {a};
    return u;
  }
  std::string Name() const { return "ombrix-connect_" + next_ + "_amd64.deb"; }

  std::unique_ptr<testing::FakeFeed> feed_;
  fs::path root_;
  bool mounted_ = false;
  std::string old_, next_, next_bytes_;
  pid_t service_ = -1;
};

TEST_F(SelfUpdate, RefusesBadOffersResumesAndInstallsTheNextVersion) {
  // Add makes the artifact but offers nothing yet; that takes the Offer call below.
  apps::Artifact good = feed_->Add(Name(), next_bytes_);
  Outcome check = InRoot("connect update check");
  ASSERT_EQ(check.code, 0) << check.out;  // asked before the feed had anything: nothing newer
  feed_->Offer(Release(good));
  check = InRoot("connect update check");
  ASSERT_EQ(check.code, 0) << check.out << ServiceLog();
  EXPECT_NE(check.out.find("Доступна версия " + next_), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("Установить: connect update install"), std::string::npos);

  // A second feed that serves nothing here and only lends a signature the build's release key does
  // not match.
  testing::FakeFeed stranger;
  const std::string verification = "скачивание: apps: downloaded file failed verification: ";
  struct Case {
    const char* name;
    apps::Artifact artifact;
    std::string error;
  };
  // Each case copies the good artifact and spoils one property, so that the expected message can
  // be tied to that property alone.
  std::vector<Case> cases;
  {
    apps::Artifact a = good;
    // The signature covers the raw digest bytes, hence the decoding from hex.
    a.signature = stranger.Sign(*base::DecodeHex(good.sha256));
    cases.push_back({"wrong signature", a, verification + "signature is not by the Ombrix key"});
  }
  {
    apps::Artifact a = good;
    // Digest and signature stay right, which leaves the size as the only thing to refuse.
    a.size_bytes += 1;
    cases.push_back({"wrong size", a, verification + "size or sha256 differs"});
  }
  {
    apps::Artifact a = good;
    std::string other = base::Sha256(next_bytes_ + "tampered");
    a.sha256 = base::Hex(other);
    a.signature = feed_->Sign(other);  // signed, but not what the feed serves
    cases.push_back({"wrong digest", a, verification + "size or sha256 differs"});
  }
  {
    apps::Artifact a = good;
    // Another loopback address with the same port and path, so only the host differs from the
    // feed's.
    a.url = "https://127.0.0.2:9/files/" + Name();
    cases.push_back(
        {"foreign origin", a,
         "скачивание: apps: download URL \"" + a.url + "\" is not on https://127.0.0.1:9/api"});
  }
  for (const Case& c : cases) {
    feed_->Offer(Release(c.artifact));
    // Checking succeeds even for a bad offer; the refusal is expected from the install.
    ASSERT_EQ(InRoot("connect update check").code, 0) << c.name;
    Outcome install = InRoot("connect update install");
    EXPECT_EQ(install.code, 1) << c.name << ": " << install.out;
    // The newline makes sure the message ends there, with nothing added after it.
    EXPECT_NE(install.out.find(c.error + "\n"), std::string::npos) << c.name << ": " << install.out;
    EXPECT_EQ(InstalledVersion(), old_) << c.name;
    EXPECT_FALSE(fs::exists(Updates() / Name())) << c.name;
  }

  // A download cut off half-way fails; the next attempt asks only for the rest.
  feed_->Offer(Release(good));
  ASSERT_EQ(InRoot("connect update check").code, 0);
  // The cut falls after a third of the package: of 3,000,000 bytes, 1,000,000 arrive. Offsets
  // count from 0, so the first missing byte is number 1,000,000 and the next request must ask for
  // "bytes=1000000-".
  size_t cut = next_bytes_.size() / 3;
  feed_->CutNextAfter(cut);
  Outcome interrupted = InRoot("connect update install");
  EXPECT_EQ(interrupted.code, 1) << interrupted.out;
  EXPECT_NE(interrupted.out.find("скачивание: apps: download: "), std::string::npos)
      << interrupted.out;
  EXPECT_EQ(InstalledVersion(), old_);

  ASSERT_EQ(InRoot("connect update check").code, 0);
  Outcome install = InRoot("connect update install");
  ASSERT_EQ(install.code, 0) << install.out << ServiceLog();
  EXPECT_NE(install.out.find("Устанавливается версия " + next_), std::string::npos) << install.out;
  // Only the last recorded range matters: it belongs to the install that has just succeeded.
  std::vector<std::string> ranges = feed_->Ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(cut) + "-");

  // dpkg runs on its own; without systemd in the root nothing restarts the service.
  for (int i = 0; i < 1200 && InstalledVersion() != next_; ++i) std::this_thread::sleep_for(100ms);
  // The loop above gives up after 1200 pauses of 100 ms, at least two minutes; the install log
  // then tells why.
  ASSERT_EQ(InstalledVersion(), next_) << Text(Updates() / "install.log");
  // The process still running was started from the old package, so it is replaced before its
  // version is asked.
  StopService();
  StartService();
  Outcome version = InRoot("connect version");
  ASSERT_EQ(version.code, 0) << version.out;
  // The space after the number rules out a longer version: "v0.5.3 " does not match "v0.5.30".
  EXPECT_NE(version.out.find("ombrixd v" + next_ + " "), std::string::npos) << version.out;
  EXPECT_FALSE(fs::exists(Updates()));  // emptied at the new service's start
}

}  // namespace
}  // namespace ombrix
