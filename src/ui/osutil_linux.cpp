/*
 * Does the Linux side of the window program's system services: keeps an autostart entry on disk,
 * runs helper programs, and has one process per user hold an abstract Unix socket. Spawn starts
 * the helpers directly, with no shell between, and hands back a pid that its caller must reap:
 * OpenURL leaves that to a detached thread, while StartService blocks until the helper ends.
 * Single either keeps the socket and answers later starts from a thread, or finds the holder and
 * wakes it merely by connecting. Both ends of that connection compare user ids.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"
#include "design/theme/platform.h"
#include "ui/osutil.h"

extern char** environ;

namespace ombrix::ui::osutil {

const base::Error& ErrCancelled = base::Sentinel("запуск отменён");

namespace {

constexpr const char* kServiceUnit = "ombrix-connect";

base::Result<std::filesystem::path> AutostartFile() {
  OMBRIX_ASSIGN_OR_RETURN(std::filesystem::path dir, design::theme::UserConfigDir());
  return dir / "autostart" / "ombrix-connect.desktop";
}

// The program's own path, for the autostart entry's Exec line.
base::Result<std::string> SelfPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("own path: {}", ec.message());
  return p.string();
}

// Desktop entry Exec quoting: every argument in double quotes, with ", `, $ and \ escaped.
std::string QuoteExec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// argv points into the strings of `args`, so they must stay alive until the spawn returns, and a
// null pointer ends the list. posix_spawnp returns the error number itself, hence strerror(rc) and
// not errno.
base::Result<pid_t> Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets an empty stdin instead of sharing the window program's own.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Errorf("{}: {}", args[0], std::strerror(rc));
  return pid;
}

// A zero first byte in sun_path marks the abstract namespace, where the length, not a terminator,
// ends the name. With a 23-character name the length is 2 + 1 + 23 = 26; bind and connect must
// pass the same one to meet.
sockaddr_un InstanceAddress(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// Whether the other end of `fd` runs as this user (the name is abstract: anyone can bind or
// reach it).
bool SameUser(int fd) {
  ucred cred{};
  socklen_t n = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == getuid();
}

}  // namespace

bool Autostart() {
  auto file = AutostartFile();
  if (!file.ok()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*file, ec);
}

base::Error SetAutostart(bool on) {
  OMBRIX_ASSIGN_OR_RETURN(std::filesystem::path file, AutostartFile());
  if (!on) {
    std::error_code ec;
    // remove reports an absent file by its return value and leaves ec clear, so switching off
    // twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return base::Errorf("{}: {}", file.string(), ec.message());
    return {};
  }
  OMBRIX_ASSIGN_OR_RETURN(std::string self, SelfPath());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return base::Errorf("{}: {}", file.parent_path().string(), ec.message());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Ombrix Connect\n"
      "Exec=" + QuoteExec(self) + " -hidden\n"
      "Icon=ombrix-connect\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return base::WriteFileAtomic(file, entry, 0644);
}

base::Error OpenURL(const std::string& address) {
  OMBRIX_ASSIGN_OR_RETURN(pid_t pid, Spawn({"xdg-open", address}));
  // Reaped on a task of its own so no zombie stays behind; nobody waits for the browser.
  std::thread([pid] {
    int status = 0;
    (void)waitpid(pid, &status, 0);
  }).detach();
  return {};
}

base::Error StartService(const base::Context& ctx) {
  (void)ctx;
  auto pid = Spawn({"pkexec", "systemctl", "start", kServiceUnit});
  if (!pid.ok()) {
    return base::Error::New(
        "не найден pkexec (polkit): запустите службу сами командой «sudo systemctl start "
        "ombrix-connect»");
  }
  int status = 0;
  // A signal may interrupt the wait while the prompt is still open, so EINTR waits again.
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("pkexec: {}", std::strerror(errno));
  }
  // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is sorted out first.
  if (!WIFEXITED(status)) return base::Error::New("pkexec: прерван");
  switch (WEXITSTATUS(status)) {
    case 0:
      return {};
    case 126:  // the user dismissed the authentication dialog
      return ErrCancelled;
    case 127:
      return base::Error::New(
          "нет разрешения на запуск службы (polkit не смог спросить пароль): запустите её "
          "командой «sudo systemctl start ombrix-connect»");
    default:
      return base::Errorf("systemctl start {}: код выхода {}", kServiceUnit, WEXITSTATUS(status));
  }
}

std::string InstanceName() {
  const char* chosen = std::getenv("OMBRIX_CONNECT_INSTANCE");
  // A variable set to nothing counts as unset; user 1000 then gets ombrix-connect-gui-1000.
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return "ombrix-connect-gui-" + std::to_string(getuid());
}

bool Single(const std::string& name, std::function<void()> on_show) {
  socklen_t len = 0;
  sockaddr_un addr = InstanceAddress(name, len);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
    close(fd);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return true;
    // Connecting is the whole message: no bytes are sent. A holder run by another user does not
    // count, so this process goes on, though without a listener.
    bool other = connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0 && SameUser(c);
    close(c);
    return !other;
  }
  // The descriptor stays open for the life of the process and so holds the name. The kernel drops
  // an abstract name with its last descriptor, which leaves no stale file to remove.
  std::thread([fd, on_show = std::move(on_show)] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      bool same = SameUser(c);
      close(c);
      // on_show runs on this thread, not the window's, and the next accept waits until it returns.
      if (same) on_show();
    }
  }).detach();
  return true;
}

}  // namespace ombrix::ui::osutil
