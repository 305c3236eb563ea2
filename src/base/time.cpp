#include "base/time.h"

#include <fmt/format.h>

#include <climits>
#include <ctime>

#include "base/quote.h"

namespace ombrix::base {

using namespace std::chrono;

namespace {

int32_t LocalOffset(Time::Point utc) {
  std::time_t secs = std::time_t(floor<seconds>(utc).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return int32_t(tm.tm_gmtoff);
}

std::string Format(const Time& t, bool fixed_millis) {
  if (t.IsZero()) return fixed_millis ? "0001-01-01T00:00:00.000Z" : "0001-01-01T00:00:00Z";
  auto local = t.utc() + seconds(t.offset());
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<nanoseconds>(local - day));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  int64_t nanos = hms.subseconds().count();
  if (fixed_millis) {
    out += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  int32_t off = t.offset();
  if (off == 0) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() { return Local(time_point_cast<nanoseconds>(system_clock::now())); }
Time Time::FromUTC(Point utc) { return Time(utc, 0); }
Time Time::Local(Point utc) { return Time(utc, LocalOffset(utc)); }

std::string Time::RFC3339() const { return Format(*this, false); }
std::string Time::RFC3339Millis() const { return Format(*this, true); }

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] {
    return Errorf("parsing time {} as RFC 3339: invalid format", QuoteAbbreviated(s));
  };
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int v = 0;
    Digits(s, start, n, v);
    nanos = v;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return Errorf("parsing time {}: value out of range", QuoteAbbreviated(s));
  }
  // Whole seconds first: nanoseconds since 1970 only reach the years 1678 to 2261.
  sys_seconds secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  // The zero time's own text reads back as the zero time.
  if (secs == sys_days(year(1) / January / 1) && nanos == 0) return Time();
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs.time_since_epoch().count() > kLimit || secs.time_since_epoch().count() < -kLimit) {
    return Errorf("parsing time {}: year outside the supported range", QuoteAbbreviated(s));
  }
  Point utc = Point(duration_cast<nanoseconds>(secs.time_since_epoch())) + nanoseconds(nanos);
  return Time(utc, offset);
}

}  // namespace ombrix::base
