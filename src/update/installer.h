// How this installation takes a downloaded release: the package kind to ask the feed for,
// which files of a release it needs, and the hand-over of the downloaded files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ombrix::update {

class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::string Kind() const = 0;
  // One entry per file needed; an empty entry stands for the release's first file.
  virtual std::vector<std::string> Variants() const = 0;
  // Hands the downloaded files over; returns once the installation has been started.
  virtual base::Error Install(const std::vector<std::filesystem::path>& paths,
                              const std::string& version) = 0;
};

// The Debian package: "dpkg --install" of the downloaded .deb, run as a transient systemd
// unit when systemd runs (so that the service's restart during the upgrade does not end it),
// otherwise as a process in a session of its own.
std::shared_ptr<Installer> DebInstaller();

// This installation's kind: the Debian package when dpkg owns `executable` (by default the
// running program), none otherwise (an installation by hand updates by hand).
std::shared_ptr<Installer> Detect();
std::shared_ptr<Installer> DetectFor(const std::filesystem::path& executable);

}  // namespace ombrix::update
