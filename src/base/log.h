// The structured text logger: one line per event,
//   time=2026-01-02T15:04:05.000+03:00 level=INFO msg=started version=v0.5.2
// Values that are empty or contain blanks, '=', '"' or control characters are quoted.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ombrix::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// Writes `value` as a log value: as it is, or quoted when it needs to be.
void AppendLogValue(std::string& out, std::string_view value);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing whole lines to `file` (standard error by default).
  explicit Logger(Level min = Level::kInfo, std::FILE* file = stderr);
  // A logger handing each finished line (with its newline) to `sink`.
  Logger(Level min, Sink sink);

  // The process-wide default logger (Info, standard error) and its replacement.
  static std::shared_ptr<Logger> Default();
  static void SetDefault(std::shared_ptr<Logger> logger);

  bool Enabled(Level level) const { return level >= min_; }

  // Pairs of key and value follow the message: Info("started", "version", v, "state", dir).
  template <class... KV>
  void Log(Level level, std::string_view msg, const KV&... kv) {
    static_assert(sizeof...(KV) % 2 == 0, "log keys and values come in pairs");
    if (!Enabled(level)) return;
    std::string line = Begin(level, msg);
    AppendPairs(line, kv...);
    Finish(line);
  }
  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) {
    Log(Level::kDebug, msg, kv...);
  }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) {
    Log(Level::kInfo, msg, kv...);
  }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) {
    Log(Level::kWarn, msg, kv...);
  }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) {
    Log(Level::kError, msg, kv...);
  }

 private:
  std::string Begin(Level level, std::string_view msg) const;
  void Finish(std::string& line);

  static void AppendPairs(std::string&) {}
  template <class K, class V, class... Rest>
  static void AppendPairs(std::string& line, const K& key, const V& value, const Rest&... rest) {
    line += ' ';
    line += std::string_view(key);
    line += '=';
    AppendLogValue(line, fmt::format("{}", value));
    AppendPairs(line, rest...);
  }

  Level min_;
  Sink sink_;
  std::mutex mu_;
};

}  // namespace ombrix::base
