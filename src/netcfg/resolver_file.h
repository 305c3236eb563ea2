// The system resolver file, replaced while the tunnel is up. What it was (a file's content or
// a symbolic link's target) is kept in the state folder first, so that Down, a stop or the
// start after a crash can put it back exactly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "netcfg/netcfg.h"

namespace ombrix::netcfg {

base::Error ReplaceResolver(const Options& options, const std::string& dns);
// Puts back what ReplaceResolver kept; nothing to do when nothing is kept.
base::Error RestoreResolver(const Options& options);
// Replaces the resolver file's text, atomically where the file allows it.
base::Error WriteResolverFile(const std::filesystem::path& path, std::string_view text);
// The resolver file's text as the system has it, not as we wrote it.
std::string SystemResolverText(const Options& options);
// The "nameserver" addresses of a resolver file's text, in order.
std::vector<std::string> Nameservers(const std::string& text);

}  // namespace ombrix::netcfg
