#include "base/log.h"

#include "base/quote.h"
#include "base/time.h"

namespace ombrix::base {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = uint8_t(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    // Any non-ASCII text goes through Quote's own check of each code point: a quoted form is
    // needed exactly when quoting would escape something.
    std::string q = Quote(s.substr(i));
    return q.size() != s.size() - i + 2 || q.find('\\') != std::string::npos;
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
