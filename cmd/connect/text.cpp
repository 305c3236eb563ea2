/*
 * Formats sizes, dates, times and padded columns as text for the terminal. Date and Clock share
 * one shift to local time, and Pad relies on Width so that Cyrillic text lines up.
 */
#include "text.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace ombrix::connect {

std::string Bytes(int64_t n) {
  static constexpr std::array<const char*, 6> kUnits = {"Б", "КБ", "МБ", "ГБ", "ТБ", "ПБ"};
  if (n < 1024) return fmt::format("{} {}", n, kUnits[0]);
  double v = static_cast<double>(n);
  size_t unit = 0;
  // Stops at the last unit however large the value is. For example, 1536 is divided once and
  // becomes "1,5 КБ".
  while (v >= 1024 && unit + 1 < kUnits.size()) {
    v /= 1024;
    ++unit;
  }
  std::string number = fmt::format("{:.1f}", v);
  // Rounding can carry into the next unit ("1024,0 КБ" reads as "1,0 МБ").
  if (number == "1024.0" && unit + 1 < kUnits.size()) {
    number = "1.0";
    ++unit;
  }
  for (char& c : number) {
    if (c == '.') c = ',';
  }
  return number + " " + kUnits[unit];
}

namespace {

// The result is wall-clock time held in a UTC type, good only for reading its fields. With an
// offset of 10800, 22:30 UTC becomes 01:30, and Date shows the next day.
std::chrono::sys_seconds Local(const base::Time& t) {
  return std::chrono::floor<std::chrono::seconds>(t.utc()) + std::chrono::seconds(t.offset());
}

}  // namespace

std::string Date(const base::Time& t) {
  auto day = std::chrono::floor<std::chrono::days>(Local(t));
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

std::string Clock(const base::Time& t) {
  auto local = Local(t);
  std::chrono::hh_mm_ss hms{local - std::chrono::floor<std::chrono::days>(local)};
  return fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

size_t Width(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // Skips UTF-8 continuation bytes, so "КБ" counts as 2 although it takes 4 bytes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Pad(std::string_view text, size_t width) {
  std::string out(text);
  // Text already wider than `width` is returned whole, not cut.
  for (size_t w = Width(text); w < width; ++w) out += ' ';
  return out;
}

}  // namespace ombrix::connect
