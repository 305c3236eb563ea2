#include "engine/protocol.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/json.h"

namespace ombrix::engine {

void writeReply(std::ostream& out, std::string_view payload) {
  std::string line(kReplyMarker);
  line.reserve(kReplyMarker.size() + payload.size() + 1);
  for (char c : payload) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  out.write(line.data(), std::streamsize(line.size()));
  out.flush();
}

namespace {

const base::Error& ErrEndOfInput = base::Sentinel("EOF");

// One line including its "\n"; a line cut short by the end of input is a read failure.
base::Result<std::string> readLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line) || in.eof()) {
    return in.bad() ? base::Error::New("read failed") : ErrEndOfInput;
  }
  line.push_back('\n');
  return line;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    auto pos = s.find(',');
    parts.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

base::Error serve(std::istream& input, std::ostream& output, Core& core) {
  OMBRIX_ASSIGN_OR_RETURN(auto config, readLine(input));
  if (base::Error err = core.Start(config); !err.ok()) {
    writeReply(output, "err " + err.text());
    return err;
  }
  writeReply(output, "ok");
  for (;;) {
    auto line = readLine(input);
    if (!line.ok()) break;
    std::string_view cmd = trimSpace(*line);
    if (cmd.starts_with("sum ")) {
      writeReply(output, fmt::format("{}", core.Sum(splitComma(cmd.substr(4)))));
    } else if (cmd == "obs") {
      std::vector<Health> list = core.Observation();
      // No results at all travel as null, the way an absent list is encoded.
      writeReply(output, list.empty() ? "null" : base::Compact(ToJson(list)));
    } else {
      writeReply(output, "err unknown command");
    }
  }
  (void)core.Stop();  // the host is gone; nobody is left to tell
  return {};
}

base::Result<std::string> compactJson(std::string_view text) {
  if (auto doc = base::ParseJson(text); !doc.ok()) return doc.error();
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ombrix::engine
