#include "base/log.h"

#include "base/quote.h"
#include "base/time.h"

namespace ombrix::base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

namespace {

// Empty values, and values with a blank, '=', '"', a control character, a code point that
// does not print as itself, or bytes that are not UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    char32_t r = 0;
    size_t len = DecodeRune(s, r);
    if (len == 0) return true;
    if (r < 0x80 ? r <= ' ' || r == '=' || r == '"' || r == 0x7F : !IsPrint(r)) return true;
    s.remove_prefix(len);
  }
  return false;
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

Logger::Logger(Level min, std::FILE* file)
    : Logger(min, [file](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);
      }) {}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

namespace {
std::mutex default_mu;
std::shared_ptr<Logger>& DefaultSlot() {
  static std::shared_ptr<Logger> slot = std::make_shared<Logger>();
  return slot;
}
}  // namespace

std::shared_ptr<Logger> Logger::Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void Logger::SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

std::string Logger::Begin(Level level, std::string_view msg) const {
  std::string line = "time=" + Time::Now().RFC3339Millis();
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogValue(line, msg);
  return line;
}

void Logger::Finish(std::string& line) {
  line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace ombrix::base
