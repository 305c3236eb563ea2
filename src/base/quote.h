// Quoting of texts with double quotes and backslash escapes, as Go's %q writes them:
// \a \b \f \n \r \t \v \\ \" for the usual escapes, \xNN for other ASCII controls and bytes
// that are not valid UTF-8, \uNNNN or \UNNNNNNNN for non-printable code points; printable
// code points (letters, marks, numbers, punctuation, symbols, and the ASCII blank) as they are.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::base {

std::string Quote(std::string_view text);
// Whether a code point prints as itself inside Quote.
bool IsPrint(char32_t rune);

}  // namespace ombrix::base
