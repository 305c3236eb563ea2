/*
 * Frames messages as single text lines and runs the child's command loop. Serve hands the first
 * line to the core as its configuration and reads commands only after a successful start,
 * answering each through WriteReply before it reads the next. CompactJson works on the sending
 * side, taking out line breaks so that ReadLine gets the configuration whole.
 */
#include "engine/protocol.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/json_full.h"
#include "base/strings.h"

namespace ombrix::engine {

// The flush matters because the other side waits for the answer; a reply left in the buffer would
// stall both.
void WriteReply(std::ostream& out, std::string_view payload) {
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
base::Result<std::string> ReadLine(std::istream& in) {
  std::string line;
  // getline sets eof when the input stops before a line break, so a partial line such as "sum a"
  // is dropped, not run as a command.
  if (!std::getline(in, line) || in.eof()) {
    return in.bad() ? base::Error::New("read failed") : ErrEndOfInput;
  }
  line.push_back('\n');
  return line;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    auto pos = s.find(',');
    parts.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

base::Error Serve(std::istream& input, std::ostream& output, Core& core) {
  OMBRIX_ASSIGN_OR_RETURN(auto config, ReadLine(input));
  if (base::Error err = core.Start(config); !err.ok()) {
    WriteReply(output, "err " + err.text());
    return err;
  }
  WriteReply(output, "ok");
  for (;;) {
    auto line = ReadLine(input);
    if (!line.ok()) break;
    std::string_view cmd = base::TrimSpace(*line);
    if (cmd.starts_with("sum ")) {
      WriteReply(output, fmt::format("{}", core.Sum(SplitComma(cmd.substr(4)))));
    } else if (cmd == "obs") {
      std::vector<Health> list = core.Observation();
      // No results at all travel as null, the way an absent list is encoded.
      WriteReply(output, list.empty() ? "null" : base::Compact(ToJson(list)));
    } else {
      WriteReply(output, "err unknown command");
    }
  }
  (void)core.Stop();  // the host is gone; nobody is left to tell
  return {};
}

base::Result<std::string> CompactJson(std::string_view text) {
  // The parsed document serves only as a check; the output is built from the text, so number
  // spelling and key order stay as given.
  if (auto doc = base::ParseJson(text); !doc.ok()) return doc.error();
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied without being judged, so the inner quote of "a\"
      // b" does not end the string and the space after it stays.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ombrix::engine
