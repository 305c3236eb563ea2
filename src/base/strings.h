// Small text helpers shared by every package.
#pragma once

#include <string_view>

namespace ombrix::base {

// The blanks of ASCII: space, tab, newline, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without any of `chars` at either end.
std::string_view Trim(std::string_view s, std::string_view chars);
// `s` without ASCII blanks at either end.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }
// `s` without Unicode white space (as ICU defines it) at either end; text that is not UTF-8
// stops the trimming where it starts.
std::string_view TrimUnicodeSpace(std::string_view s);

// Equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ombrix::base
