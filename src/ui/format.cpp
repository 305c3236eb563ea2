/*
 * Turns status values into the short Russian texts the pages show, and takes apart the free text
 * of the rule editor and of changelogs. Two helpers do the cutting: Lines splits text for
 * SplitValues and FirstLines, and ParseVersion feeds Newer. LocalTm gives Date and DayTime the
 * local calendar fields. No state is kept between calls, so the functions can be called in any
 * order.
 */
#include "ui/format.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>

#include "base/strings.h"

namespace ombrix::ui {
namespace {

std::tm LocalTm(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.utc()));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The views point into `text`, so it must outlive them. Empty text gives one empty line, and a
// final newline gives a last empty one; both callers drop the empties.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

bool ParseVersion(std::string_view text, std::array<uint64_t, 3>& out) {
  if (text.starts_with('v')) text.remove_prefix(1);
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    // Reading must reach the end of the part, so "3-beta" is refused; numbers beyond 64 bits fail
    // too.
    if (ec != std::errc() || end != part.data() + part.size()) return false;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

}  // namespace

std::string Bytes(int64_t count) {
  if (count < 1024) return fmt::format("{} Б", count);
  static constexpr std::array<std::string_view, 4> kUnits{"КБ", "МБ", "ГБ", "ТБ"};
  size_t unit = 0;
  double divisor = 1024;
  int64_t whole = count / 1024;
  // `whole` picks the unit by integer division and `divisor` follows it: 1536 gives whole 1,
  // divisor 1024 and "1,5 КБ". The bound on `unit` keeps larger counts in the last unit.
  while (whole >= 1024 && unit + 1 < kUnits.size()) {
    whole /= 1024;
    divisor *= 1024;
    ++unit;
  }
  std::string text = fmt::format("{:.1f} {}", double(count) / divisor, kUnits[unit]);
  if (size_t dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  return text;
}

std::string Clock(base::Time from, std::chrono::system_clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - from.utc());
  int64_t s = std::max<int64_t>(0, elapsed.count());
  return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
}

std::string_view Plural(int64_t n, std::string_view one, std::string_view few,
                        std::string_view many) {
  int64_t m100 = n % 100, m10 = n % 10;
  // 11 to 14 go first, since their last digit would choose otherwise: 111 has m100 = 11 and gets
  // `many`, while 21 gets `one`.
  if (m100 >= 11 && m100 <= 14) return many;
  if (m10 == 1) return one;
  if (m10 >= 2 && m10 <= 4) return few;
  return many;
}

std::string DaysLeft(base::Time expires, std::chrono::system_clock::time_point now) {
  auto hours = std::chrono::duration<double, std::ratio<3600>>(expires.utc() - now).count();
  // Part of a day counts as a whole one: 25 hours is 1.04 days and gives 2.
  auto days = int64_t(std::ceil(hours / 24));
  if (days <= 0) return "Срок истёк";
  return fmt::format("Осталось {} {}", days, Plural(days, "день", "дня", "дней"));
}

std::string Date(base::Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:02d}.{:02d}.{:04d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

std::string DayTime(base::Time t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:02d}.{:02d} в {:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
                     tm.tm_min);
}

std::string Summary(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!out.empty()) out += ", ";
    if (i == 3) {
      out += fmt::format("и ещё {}", values.size() - 3);
      break;
    }
    std::string_view v = values[i];
    if (v.starts_with("domain:")) v.remove_prefix(7);
    out += v;
  }
  return out;
}

std::vector<std::string> SplitValues(std::string_view kind, std::string_view text) {
  std::vector<std::string> values;
  for (std::string_view line : Lines(text)) {
    line = base::TrimSpace(line);
    // Whole lines are kept here because a program path or an expression may itself contain spaces
    // or commas.
    if (kind == "process" || line.starts_with("regexp:")) {
      if (!line.empty()) values.emplace_back(line);
      continue;
    }
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find_first_of(",; \t\r\v\f", start);
      std::string_view piece = line.substr(start, end == std::string_view::npos ? end : end - start);
      if (!piece.empty()) values.emplace_back(piece);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return values;
}

bool Newer(std::string_view a, std::string_view b) {
  std::array<uint64_t, 3> va{}, vb{};
  if (!ParseVersion(a, va) || !ParseVersion(b, vb)) return false;
  return va > vb;
}

std::string FirstLines(std::string_view text, int n) {
  std::string out;
  int kept = 0;
  for (std::string_view line : Lines(text)) {
    line = base::TrimSpace(line);
    for (;;) {
      if (line.starts_with("-") || line.starts_with("*")) {
        line.remove_prefix(1);
      } else if (line.starts_with("•")) {
        line.remove_prefix(std::string_view("•").size());
      } else {
        break;
      }
    }
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    // Checked only after a further non-empty line is found, so the mark appears only when
    // something was left out.
    if (kept == n) {
      out += "…";
      break;
    }
    out += line;
    ++kept;
  }
  return out;
}

}  // namespace ombrix::ui
