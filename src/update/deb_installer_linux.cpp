/*
 * Finds out whether dpkg owns the running program and, if it does, provides the installer that
 * passes downloaded packages to dpkg. The command and its environment are built once and go to a
 * transient systemd unit or, without systemd, to a detached process; neither way waits for dpkg to
 * finish.
 */
#include <unistd.h>

#include <cctype>
#include <climits>

#include "update/installer.h"
#include "update/process.h"
#include "winsvc/service.h"

namespace ombrix::update {
namespace {

class Deb : public Installer {
 public:
  std::string Kind() const override { return "deb"; }
  std::vector<std::string> Variants() const override { return {""}; }

  base::Error Install(const std::vector<std::filesystem::path>& paths,
                      const std::string& version) override {
    if (paths.empty()) return base::Error::New("no package to install");
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--install"};
    for (const auto& p : paths) argv.push_back(p.string());
    std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive"};
    if (winsvc::SystemdRuns()) {
      std::string tag;  // the version as far as a unit name may hold it
      // Other characters are dropped, not replaced: "1.4.0+rc~2" gives the tag "1.4.0rc2".
      for (char c : version) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
          tag += c;
      }
      return winsvc::RunTransient("ombrix-connect-upgrade-" + tag + ".service",
                                  "Ombrix Connect: установка версии " + version, argv, env);
    }
    return StartDetached(argv, env, paths.front().parent_path() / "install.log");
  }
};

}  // namespace

std::shared_ptr<Installer> DebInstaller() { return std::make_shared<Deb>(); }

std::shared_ptr<Installer> DetectFor(const std::filesystem::path& executable) {
  auto owned = RunQuiet({"dpkg-query", "--search", executable.string()});
  // A non-zero status and a dpkg-query that cannot be started both mean "not owned by dpkg".
  if (owned.ok() && *owned == 0) return DebInstaller();
  return nullptr;
}

std::shared_ptr<Installer> Detect() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return nullptr;
  return DetectFor(std::string(buf, size_t(n)));
}

}  // namespace ombrix::update
