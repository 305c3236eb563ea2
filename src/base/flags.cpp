#include "base/flags.h"

#include <fmt/format.h>

namespace ombrix::base {

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_[std::move(name)] = Flag{true, target, nullptr, std::move(usage)};
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_[std::move(name)] = Flag{false, nullptr, target, std::move(usage)};
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Errorf("bad flag syntax: {}", arg);
    }
    std::string_view name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) return Errorf("flag provided but not defined: -{}", name);
    Flag& flag = it->second;
    if (flag.is_bool) {
      bool v = true;
      if (has_value) {
        if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
            value == "True") {
          v = true;
        } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                   value == "FALSE" || value == "False") {
          v = false;
        } else {
          return Errorf("invalid boolean value \"{}\" for -{}: parse error", value, name);
        }
      }
      *flag.b = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    *flag.s = std::string(value);
  }
  return std::vector<std::string>(args.begin() + std::ptrdiff_t(i), args.end());
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += fmt::format("  -{}{}\n    \t{}\n", name, flag.is_bool ? "" : " string", flag.usage);
  }
  return out;
}

}  // namespace ombrix::base
