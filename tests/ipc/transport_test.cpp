/*
 * Checks the Unix socket transport on real files: where the path comes from, who may open the
 * socket and when an existing file is replaced. The listening tests turn on the difference between
 * a live server, a socket file left behind and a file that is no socket.
 */
#include "ipc/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ipc/peer.h"

namespace ombrix::ipc {
namespace {

namespace fs = std::filesystem;

// The process id in the directory keeps parallel runs apart, and removing a leftover file gives
// each test a free path.
fs::path TempSocket(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("ombrix-ipc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path p = dir / name;
  fs::remove(p);
  return p;
}

TEST(Transport, PipePathFromEnvironment) {
  ::unsetenv(kPipeEnv);
  EXPECT_EQ(PipePath(), "/run/ombrix-connect.sock");
  ::setenv(kPipeEnv, "", 1);
  EXPECT_EQ(PipePath(), "/run/ombrix-connect.sock");
  ::setenv(kPipeEnv, "/tmp/x.sock", 1);
  EXPECT_EQ(PipePath(), "/tmp/x.sock");
  ::unsetenv(kPipeEnv);
}

TEST(Transport, ListenIsOpenToEveryoneAndRefusesALiveServer) {
  fs::path p = TempSocket("live.sock");
  auto first = Listen(p);
  ASSERT_TRUE(first.ok()) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits. Connecting to a Unix socket on Linux takes write
  // permission, so 0666 lets every user in.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto second = Listen(p);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("another server"), std::string::npos);

  auto conn = Dial(p);
  ASSERT_TRUE(conn.ok());
  // Both ends of the connection belong to this process, so the peer's ids are its own.
  auto peer = PeerOf(*conn);
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->pid, ::getpid());
  ::close(*conn);
}

TEST(Transport, StaleSocketIsReplacedAndOtherFilesAreNot) {
  fs::path p = TempSocket("stale.sock");
  {
    auto l = Listen(p);
    ASSERT_TRUE(l.ok());
    ::close(l->release());  // a crashed server leaves its socket file behind
  }
  ASSERT_TRUE(fs::exists(p));
  EXPECT_TRUE(Listen(p).ok());

  fs::path plain = TempSocket("plain.file");
  {
    std::FILE* f = std::fopen(plain.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(Listen(plain).ok());
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST(Transport, AHandedOnListenersFileIsRemovedOnlyWhileItIsStillItsOwn) {
  fs::path p = TempSocket("handed.sock");
  auto first = Listen(p);
  ASSERT_TRUE(first.ok());
  // Holding a SocketFile is what differs from the stale case above: there the leftover path is
  // replaced, here Listen refuses it although the descriptor is closed.
  SocketFile first_file(*first);
  ::close(first->release());  // as a server does when it stops
  EXPECT_FALSE(Listen(p).ok()) << "the path stays taken until it is removed";

  // Someone replaced the path by hand meanwhile: the older server's removal spares it.
  fs::remove(p);
  auto second = Listen(p);
  ASSERT_TRUE(second.ok());
  SocketFile second_file(*second);
  ::close(second->release());
  // The path is the same but the socket is a new one, so the removal has to compare more than the
  // name.
  first_file.Remove();
  EXPECT_TRUE(fs::exists(p));
  second_file.Remove();
  EXPECT_FALSE(fs::exists(p));
  second_file.Remove();  // already gone: nothing to do
  EXPECT_TRUE(Listen(p).ok());
}

TEST(Peer, RootIsAllowedAndSessionlessUsersAreNot) {
  EXPECT_TRUE(PeerAllowed(Peer{0, 1}));
  // A system account with no login session at all.
  EXPECT_FALSE(PeerAllowed(Peer{65534, 1}));
}

}  // namespace
}  // namespace ombrix::ipc
