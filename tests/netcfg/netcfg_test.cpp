// Names, the IPv4 filter of DNS servers, and the resolver file kept and put back.
#include "netcfg/netcfg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "netcfg/resolver_file.h"

namespace ombrix::netcfg {
namespace {

namespace fs = std::filesystem;

// Blanks at the start vanish, " -- " becomes one dash and the final "!" leaves a dash of its own.
// Names are cut at 15 characters, the most Linux allows for an interface:
// "a-very-long-tunnel-name" ends after "tun".
TEST(InterfaceName, LowerCaseWithRunsOfOtherCharactersAsOneDash) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ombrix Connect", "ombrix-connect"},
      {"  Ombrix -- Connect!", "ombrix-connect-"},
      {"A Very Long Tunnel Name", "a-very-long-tun"},
      {"tun0", "tun0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(InterfaceName(in), want) << in;
}

TEST(AppendIPv4, KeepsPlainIPv4AddressesOnceInOrder) {
  EXPECT_EQ(AppendIPv4({}, {"1.1.1.1", "::1", "127.0.0.1", "1.1.1.1", "0.0.0.0"}),
            (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(AppendIPv4({"9.9.9.9"}, {"::ffff:8.8.8.8", "8.8.8.8", "9.9.9.9", "010.0.0.1",
                                     "256.1.1.1", "1.2.3", "1.2.3.4.5", "", "192.168.1.1 "}),
            (std::vector<std::string>{"9.9.9.9", "8.8.8.8"}));
}

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ombrix-netcfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id could still hold a kept resolver
    // file.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "etc");
    options_.resolv_conf = dir_ / "etc" / "resolv.conf";
    // Named but not created, so the code under test has to cope with its absence.
    options_.state_dir = dir_ / "state";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    auto r = base::ReadFile(p);
    return r.ok() ? *r : "<" + r.error().text() + ">";
  }
  fs::path dir_;
  Options options_;
};

TEST_F(Resolver, AFileIsReplacedAndPutBackExactly) {
  // The comment, the IPv6 server and the search line would be lost if the file were rebuilt from
  // its parsed servers, so comparing the text shows that it is kept whole.
  const std::string before = "# made by hand\nnameserver 192.0.2.53\nnameserver ::1\nsearch lan\n";
  ASSERT_TRUE(base::WriteFileAtomic(options_.resolv_conf, before, 0644).ok());
  ASSERT_TRUE(ReplaceResolver(options_, "172.19.0.2").ok());
  EXPECT_EQ(Nameservers(Read(options_.resolv_conf)), (std::vector<std::string>{"172.19.0.2"}));
  // While connected the system's own servers are still known.
  EXPECT_EQ(SystemDNS(options_), (std::vector<std::string>{"192.0.2.53"}));
  // A second Up (after a crash, say) must not take our own file for the system's.
  ASSERT_TRUE(ReplaceResolver(options_, "172.19.0.2").ok());
  ASSERT_TRUE(Down({"Ombrix Connect", "172.19.0.2"}, options_).ok());
  EXPECT_EQ(Read(options_.resolv_conf), before);
  EXPECT_TRUE(Down({"Ombrix Connect", "172.19.0.2"}, options_).ok())
      << "nothing kept is nothing to do";
  EXPECT_EQ(Read(options_.resolv_conf), before);
}

TEST_F(Resolver, ALinkIsPutBackAsALink) {
  fs::create_directories(dir_ / "run");
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ / "run" / "stub.conf", "nameserver 192.0.2.7\n", 0644).ok());
  // A relative target counts from the link's own folder: etc/../run/stub.conf is run/stub.conf.
  fs::create_symlink("../run/stub.conf", options_.resolv_conf);
  ASSERT_TRUE(ReplaceResolver(options_, "172.19.0.2").ok());
  // The link itself gives way to a plain file; writing through it would have changed the target.
  EXPECT_FALSE(fs::is_symlink(options_.resolv_conf));
  EXPECT_EQ(Read(dir_ / "run" / "stub.conf"), "nameserver 192.0.2.7\n")
      << "the target is untouched";
  EXPECT_EQ(SystemDNS(options_), (std::vector<std::string>{"192.0.2.7"}));
  ASSERT_TRUE(RestoreAfterCrash(options_).ok());
  ASSERT_TRUE(fs::is_symlink(options_.resolv_conf));
  // Compares the target as it was written, still relative.
  EXPECT_EQ(fs::read_symlink(options_.resolv_conf), "../run/stub.conf");
}

TEST_F(Resolver, AMissingFileIsMissingAgain) {
  ASSERT_TRUE(ReplaceResolver(options_, "172.19.0.2").ok());
  EXPECT_TRUE(fs::exists(options_.resolv_conf));
  EXPECT_TRUE(SystemDNS(options_).empty());
  ASSERT_TRUE(Down({"Ombrix Connect", "172.19.0.2"}, options_).ok());
  // symlink_status does not follow links, so a dangling link left behind would be noticed here,
  // where a plain exists would miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(options_.resolv_conf)));
}

TEST_F(Resolver, NothingChangesWhenTheStateCannotBeKept) {
  const std::string before = "nameserver 192.0.2.53\n";
  ASSERT_TRUE(base::WriteFileAtomic(options_.resolv_conf, before, 0644).ok());
  // A plain file blocks the folder even for root, whom permissions would not stop. The temporary
  // stream closes at the end of the statement, before the call.
  std::ofstream(dir_ / "state") << "a file where the folder should be";
  EXPECT_FALSE(ReplaceResolver(options_, "172.19.0.2").ok());
  EXPECT_EQ(Read(options_.resolv_conf), before);
}

}  // namespace
}  // namespace ombrix::netcfg
