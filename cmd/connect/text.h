// Small text helpers for the terminal: sizes in human units, dates, and column padding that
// counts characters rather than bytes (the labels are Russian).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ombrix::connect {

// "512 Б", "1,5 КБ", "12,3 МБ", "2,0 ГБ" (binary units, one decimal above bytes).
std::string Bytes(int64_t n);
// "31.01.2027" in the time's own zone offset.
std::string Date(const base::Time& t);
// "14:05:09" in the time's own zone offset.
std::string Clock(const base::Time& t);
// How many characters (code points) the UTF-8 text holds.
size_t Width(std::string_view text);
// The text followed by blanks up to `width` characters.
std::string Pad(std::string_view text, size_t width);

}  // namespace ombrix::connect
