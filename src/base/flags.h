// A command-line flag parser with single-dash flags: "-debug", "-name=value", "-name value"
// ("--name" works too). Parsing stops at the first word that is not a flag, or after "--";
// the rest are the positional arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag; the pointer receives the value when it is given.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);

  // Parses the arguments after the program name. A failure names the problem the way the
  // user should read it ("flag provided but not defined: -x"); the caller prints it, then the
  // usage, and exits with status 2.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // "  -name\n    \tusage" lines for every flag, in name order.
  std::string Defaults() const;

 private:
  struct Flag {
    bool is_bool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace ombrix::base
