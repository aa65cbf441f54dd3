#include "http/date.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr int DATE_FAIL = -1;
constexpr std::array<const char *, 12> month = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<int, 12> daysinmonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int SECONDS_PER_DAY = 86400;

// Whether a field of `width` bytes at `at` lies inside the value.
bool fits(int at, int width, int len) { return at >= 0 && at <= len - width; }

// A step that lands at or past the end of the value fails the parse.
bool past_end(int at, int len) { return at < 0 || at >= len; }

// The decimal integer strtol (base 10) would read at `at`, without reading
// past len: leading white space, a sign, then digits. Saturates instead of
// overflowing.
int number_at(const char *s, int at, int len) {
  auto is_space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  while (at < len && is_space(s[at])) at++;
  bool negative = false;
  if (at < len && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  std::int64_t value = 0;
  for (; at < len && s[at] >= '0' && s[at] <= '9'; at++) {
    if (value < INT_MAX) value = value * 10 + (s[at] - '0');
  }
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(negative ? -value : value);
}

// Positional digits: each byte minus '0', digits or not. Caller checks fits().
int field_at(const char *s, int at, int width) {
  int value = 0;
  for (int i = 0; i < width; i++) value = value * 10 + (static_cast<unsigned char>(s[at + i]) - '0');
  return value;
}

int getmonth(const char *s, int at, int len) {
  if (!fits(at, 3, len)) return DATE_FAIL;
  for (int m = 0; m < static_cast<int>(month.size()); m++) {
    if (std::memcmp(s + at, month[m], 3) == 0) return m;
  }
  return DATE_FAIL;
}

// Hours, minutes and seconds as "hh:mm:ss" at m.
bool read_clock(const char *s, int m, int len, struct tm *t) {
  if (!fits(m, 8, len)) return false;
  t->tm_hour = field_at(s, m, 2);
  t->tm_min = field_at(s, m + 3, 2);
  t->tm_sec = field_at(s, m + 6, 2);
  return true;
}

// Sun, 06 Nov 1994 08:49:37 GMT
int parse_date1(const char *s, int len, int comma) {
  struct tm t = {};
  const int i = skipchar(s, comma + 2, len, ' ');
  if (past_end(i, len)) return DATE_FAIL;
  t.tm_mday = number_at(s, i, len);
  const int j = skipchar(s, findchar(s, i, len, ' '), len, ' ');
  if (past_end(j, len)) return DATE_FAIL;
  if ((t.tm_mon = getmonth(s, j, len)) < 0) return DATE_FAIL;
  const int k = skipchar(s, j + 4, len, ' ');
  if (past_end(k, len) || !fits(k, 4, len)) return DATE_FAIL;
  t.tm_year = field_at(s, k, 4) - 1900;
  const int m = skipchar(s, k + 5, len, ' ');
  if (past_end(m, len) || !read_clock(s, m, len, &t)) return DATE_FAIL;
  return do_mktime(&t);
}

// Sunday, 06-Nov-94 08:49:37 GMT
int parse_date2(const char *s, int len, int comma) {
  constexpr int CENTURY_PIVOT = 69;  // 00..69 are 2000..2069
  struct tm t = {};
  const int i = skipchar(s, comma + 2, len, ' ');
  if (past_end(i, len) || !fits(i, 9, len)) return DATE_FAIL;
  t.tm_mday = field_at(s, i, 2);
  if ((t.tm_mon = getmonth(s, i + 3, len)) < 0) return DATE_FAIL;
  t.tm_year = field_at(s, i + 7, 2);
  if (t.tm_year <= CENTURY_PIVOT) t.tm_year += 100;
  const int m = skipchar(s, i + 10, len, ' ');
  if (past_end(m, len) || !read_clock(s, m, len, &t)) return DATE_FAIL;
  return do_mktime(&t);
}

// Sun Nov  6 08:49:37 1994
int parse_date3(const char *s, int len, int start) {
  struct tm t = {};
  const int i = skipchar(s, start + 4, len, ' ');
  if (past_end(i, len)) return DATE_FAIL;
  if ((t.tm_mon = getmonth(s, i, len)) < 0) return DATE_FAIL;
  const int j = skipchar(s, i + 4, len, ' ');
  if (past_end(j, len)) return DATE_FAIL;
  t.tm_mday = number_at(s, j, len);
  const int k = skipchar(s, findchar(s, j, len, ' '), len, ' ');
  if (past_end(k, len) || !read_clock(s, k, len, &t) || !fits(k + 9, 4, len)) return DATE_FAIL;
  t.tm_year = field_at(s, k + 9, 4) - 1900;
  return do_mktime(&t);
}

}  // namespace

int findchar(const char *s, int from, int len, char c) {
  if (from < 0) return -1;
  for (int i = from; i < len; i++) {
    if (s[i] == c) return i;
  }
  return -1;
}

int skipchar(const char *s, int from, int len, char c) {
  if (from < 0) return -1;
  while (from < len && s[from] == c) from++;
  return from;
}

int do_mktime(const struct tm *t) {
  // 64-bit so that nonsense fields from non-digit bytes cannot overflow.
  const std::int64_t y = t->tm_year;
  const int mon = t->tm_mon < 0 ? 0 : (t->tm_mon > 11 ? 11 : t->tm_mon);
  std::int64_t days = (y - 70) * 365 + (t->tm_mday - 1) + (y - 69) / 4;
  for (int m = 0; m < mon; m++) days += daysinmonth[m];
  if (y % 4 == 0 && mon >= 2) days += 1;
  const std::int64_t seconds =
      days * SECONDS_PER_DAY + std::int64_t{t->tm_hour} * 3600 + std::int64_t{t->tm_min} * 60 + t->tm_sec;
  // Saturate rather than wrap: a far-future Expires must not read as 1933.
  if (seconds > INT_MAX) return INT_MAX;
  if (seconds < INT_MIN) return INT_MIN;
  return static_cast<int>(seconds);
}

int parse_date(const char *s, int len) {
  constexpr int WEEKDAY_LEN = 3;
  if (s == nullptr || len <= 0) return DATE_FAIL;
  const int p = skipchar(s, 0, len, ' ');
  const int c = findchar(s, 0, len, ',');
  if (c < 0) return parse_date3(s, len, p);
  if (c == p + WEEKDAY_LEN) return parse_date1(s, len, c);
  return parse_date2(s, len, c);
}
