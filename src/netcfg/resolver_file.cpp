/*
 * Swaps the system resolver file for one naming the tunnel's server, and back. The link between
 * the two is a record in the state folder: a first line telling whether there was a link, a file
 * or nothing, then the link's target or the file's content. ReplaceResolver writes the record
 * before it touches the resolver file, and RestoreResolver deletes it last, so an interrupted run
 * can be undone by a later process. While the record exists, SystemResolverText answers from it
 * instead of from the live file.
 */
#include "netcfg/resolver_file.h"

#include <sstream>

#include "base/file.h"

namespace ombrix::netcfg {

namespace fs = std::filesystem;

namespace {

constexpr char kKept[] = "resolv.conf.kept";
// The newline is part of the tag, so the payload starts at sizeof - 1: 5 for "link\n".
constexpr char kLink[] = "link\n";
constexpr char kFile[] = "file\n";
constexpr char kNone[] = "none\n";

fs::path KeptPath(const Options& o) { return o.state_dir / kKept; }

base::Error Errno(std::string_view what, const std::error_code& ec) {
  return base::Errorf("{}: {}", what, ec.message());
}

}  // namespace

base::Error ReplaceResolver(const Options& options, const std::string& dns) {
  std::error_code ec;
  // Kept once: after a crash the file holds our text, and what we kept before is the truth.
  if (!fs::exists(KeptPath(options), ec)) {
    std::string kept;
    // Does not follow links, so a link whose target is missing is kept as a link and not as
    // "none".
    auto status = fs::symlink_status(options.resolv_conf, ec);
    if (fs::is_symlink(status)) {
      kept = kLink + fs::read_symlink(options.resolv_conf, ec).string();
      if (ec) return Errno(options.resolv_conf.string(), ec);
    } else if (fs::exists(status)) {
      OMBRIX_ASSIGN_OR_RETURN(auto text, base::ReadFile(options.resolv_conf));
      kept = kFile + text;
    } else {
      kept = kNone;
    }
    OMBRIX_RETURN_IF_ERROR(base::MakeDirs(options.state_dir, 0755));
    // Must succeed before the resolver file is replaced; on failure that file is still untouched.
    OMBRIX_RETURN_IF_ERROR(base::WriteFileAtomic(KeptPath(options), kept, 0600));
  }
  std::string text =
      "# Written by Ombrix Connect while connected; put back when it disconnects.\n"
      "nameserver " +
      dns + "\n";
  return WriteResolverFile(options.resolv_conf, text);
}

base::Error RestoreResolver(const Options& options) {
  auto kept = base::ReadFile(KeptPath(options));
  // No record means there is nothing to undo, so a second call in a row succeeds.
  if (!kept.ok()) return kept.error().Is(base::ErrNotExist) ? base::Error() : kept.error();
  std::string_view k = *kept;
  std::error_code ec;
  if (k.starts_with(kLink)) {
    fs::path tmp = options.resolv_conf;
    tmp += ".ombrix-link";
    // create_symlink fails on an existing name, so a leftover of an interrupted run goes first.
    fs::remove(tmp, ec);
    fs::create_symlink(std::string(k.substr(sizeof kLink - 1)), tmp, ec);
    if (!ec) fs::rename(tmp, options.resolv_conf, ec);  // in one step, as the file was taken
    if (ec) return Errno(options.resolv_conf.string(), ec);
  } else if (k.starts_with(kFile)) {
    OMBRIX_RETURN_IF_ERROR(WriteResolverFile(options.resolv_conf, k.substr(sizeof kFile - 1)));
  } else if (k.starts_with(kNone)) {
    // A file that is already gone is no error here.
    fs::remove(options.resolv_conf, ec);
    if (ec) return Errno(options.resolv_conf.string(), ec);
  } else {
    return base::Errorf("{}: not a kept resolver file", KeptPath(options).string());
  }
  // Last, so that after a failure above the record is still there for another try.
  fs::remove(KeptPath(options), ec);
  if (ec) return Errno(KeptPath(options).string(), ec);
  return {};
}

std::string SystemResolverText(const Options& options) {
  auto kept = base::ReadFile(KeptPath(options));
  if (kept.ok()) {
    std::string_view k = *kept;
    if (k.starts_with(kFile)) return std::string(k.substr(sizeof kFile - 1));
    if (k.starts_with(kLink)) {
      fs::path target = std::string(k.substr(sizeof kLink - 1));
      // A relative target counts from the link's folder, not from the working directory:
      // "../run/x" in /etc means /etc/../run/x.
      if (target.is_relative()) target = options.resolv_conf.parent_path() / target;
      auto text = base::ReadFile(target);
      return text.ok() ? *text : std::string();
    }
    // Nothing was there before; the live file would give our own text.
    return {};
  }
  auto text = base::ReadFile(options.resolv_conf);
  return text.ok() ? *text : std::string();
}

std::vector<std::string> Nameservers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Needs two words, and ignores further ones. "#nameserver x" does not match, since its first
    // word differs.
    if (words >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

}  // namespace ombrix::netcfg
