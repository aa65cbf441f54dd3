#pragma once
// HTTP dates (RFC 1123, RFC 850 and asctime layouts) to seconds since the
// epoch, taken as UTC, plus the two bounded scanners the parsers use. Nothing
// here reads outside [s, s + len); the text need not be NUL-terminated.
// Stateless: safe on any thread.

#include <ctime>

// Index of the first c in [from, len); -1 when from < 0, from >= len or none.
int findchar(const char *s, int from, int len, char c);
// -1 when from < 0; past the run of c starting at from (the index of the first
// other byte, or len); from unchanged when s[from] != c or from >= len.
int skipchar(const char *s, int from, int len, char c);

// Seconds since the epoch, or -1 when the text is not a date in one of the
// three layouts or too short for a field.
int parse_date(const char *s, int len);

// Own calendar arithmetic over tm_sec, tm_min, tm_hour, tm_mday, tm_mon and
// tm_year only: no time zone, no normalisation; every fourth year is a leap
// year (exact 1970 to 2099). Results beyond a signed 32-bit number saturate
// at INT_MAX / INT_MIN (a date after early 2038 reads as INT_MAX).
int do_mktime(const struct tm *t);
