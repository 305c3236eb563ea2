// Texts the pages make from status values: byte counts, the session clock, dates, Russian
// plurals, rule summaries, the rule editor's value splitting, version comparison and changelog
// excerpts. Pure functions; times are given, never read from the clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace ombrix::ui {

// "1023 Б", "1,5 КБ", "912,0 МБ"; counts of 1024 ТБ and more stay in ТБ.
std::string Bytes(int64_t count);

// "%02d:%02d:%02d" of the time from `from` to `now` (whole hours unbounded; negative as 0).
std::string Clock(base::Time from, std::chrono::system_clock::time_point now);

// The Russian word for `n` items: `one` for 1, 21, …; `few` for 2–4, 22–24, …; `many` else
// (11–14 always `many`).
std::string_view Plural(int64_t n, std::string_view one, std::string_view few,
                        std::string_view many);

// "Срок истёк" at or after `expires`, else "Осталось %d день/дня/дней" with the days left
// rounded up.
std::string DaysLeft(base::Time expires, std::chrono::system_clock::time_point now);

// Local dates: "dd.mm.yyyy" and "dd.mm в hh:mm".
std::string Date(base::Time t);
std::string DayTime(base::Time t);

// The one-line text of a rule's values: at most three (without "domain:"), then "и ещё %d".
std::string Summary(const std::vector<std::string>& values);

// The rule editor's text as values: one per line for programs and "regexp:" lines, otherwise
// split at commas, semicolons and white space.
std::vector<std::string> SplitValues(std::string_view kind, std::string_view text);

// Whether version text `a` ("v1.2.3" or "1.2.3") is newer than `b`; false when either does
// not parse as three decimal numbers.
bool Newer(std::string_view a, std::string_view b);

// At most `n` non-empty lines of `text` without their bullets, then "…" when more follow.
std::string FirstLines(std::string_view text, int n);

}  // namespace ombrix::ui
