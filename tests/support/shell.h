// Shell commands for tests that set up the machine from outside (namespaces, links, peers).
#pragma once

#include <cstdio>
#include <string>

namespace ombrix::testing {

// The output (standard output and error) of a shell command, behind "<failed> " when it fails.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "<failed>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "<failed> " + out;
}

inline bool Shell(const std::string& command) { return Output(command).rfind("<failed>", 0) != 0; }

}  // namespace ombrix::testing
