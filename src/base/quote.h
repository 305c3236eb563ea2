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

// Decodes the UTF-8 sequence that starts `text` (not empty); returns its length, or 0 when the
// bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view text, char32_t& rune);

// `text` when it has at most `max_bytes` bytes; otherwise its start, cut before `max_bytes`
// where no character is split, followed by "…".
std::string Abbreviate(std::string_view text, size_t max_bytes);
// How much of a piece of outside input a complaint about it shows.
inline constexpr size_t kComplaintQuote = 40;
// Quote of a piece of outside input in a complaint: at most the first `max_bytes` bytes of it,
// with "…" after the closing quote when it was cut.
std::string QuoteAbbreviated(std::string_view text, size_t max_bytes = kComplaintQuote);

}  // namespace ombrix::base
