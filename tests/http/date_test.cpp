#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "http/currenttime.h"
#include "http/date.h"

namespace {

// Parses a copy in a heap block of exactly the value's length, so that the
// sanitizer build reports any read past the end.
int parse_exact(const std::string &text) {
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  return parse_date(copy.get(), static_cast<int>(text.size()));
}

}  // namespace

TEST(DateTest, ParsesTheThreeLayouts) {
  const struct {
    const char *text;
    int expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
      {"Sat, 31 Dec 2005 23:59:59 GMT", 1136073599},
      {"Sunday, 06-Nov-70 08:49:37 GMT", 26729377},
      {"Wednesday, 06-Nov-69 08:49:37 GMT", INT_MAX},  // 2069: beyond 32 bits, stays in the future
      {"Tue, 19 Jan 2038 03:14:07 GMT", INT_MAX},
      {"Tue, 19 Jan 2038 03:14:06 GMT", INT_MAX - 1},
      {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
      {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},  // the day is a number, not a field
      {"Sun, 06 Nov 1994 08:49:37", 784111777},     // the zone is ignored
      {"Sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Sunday, 06-nov-94 08:49:37 GMT", -1},
      {"Sun Nox  6 08:49:37 1994", -1},
      {"Sun, 06 Nov", -1},
      {"Sun, 06 Nov ", -1},
      {"", -1},
      {"   ", -1},
      {",", -1},
      {"garbage", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_exact(c.text), c.expected) << c.text;
}

// Every value too short to reach its last field yields -1 without reading
// past the end; from that length on the date is read.
TEST(DateTest, TruncatedValuesFailWithoutOverread) {
  const struct {
    std::string text;
    size_t shortest;  // first length at which all fields are present
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 25},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 26},
      {"Sun Nov  6 08:49:37 1994", 24},
  };
  for (const auto &c : cases) {
    for (size_t n = 0; n <= c.text.size(); n++) {
      EXPECT_EQ(parse_exact(c.text.substr(0, n)), n < c.shortest ? -1 : 784111777)
          << '"' << c.text.substr(0, n) << '"';
    }
  }
}

TEST(DateTest, ArbitraryBytesNeverReadOutside) {
  std::mt19937 rng(2);
  const std::string alphabet = "0123456789 ,:-SunNovGMTabc\r\n\t+";
  for (int round = 0; round < 20000; round++) {
    std::string s(rng() % 40, ' ');
    for (char &ch : s) ch = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    parse_exact(s);
  }
  // Digit fields accept any bytes: the value is meaningless but bounded.
  parse_exact("Sun, 99999999999999999999 Nov \xff\xff\xff\xff \xff\xff:\xff\xff:\xff\xff GMT");
}

TEST(DateTest, DoMktimeArithmetic) {
  struct tm t = {};
  t.tm_year = 94, t.tm_mon = 10, t.tm_mday = 6, t.tm_hour = 8, t.tm_min = 49, t.tm_sec = 37;
  EXPECT_EQ(do_mktime(&t), 784111777);
  t = {};
  t.tm_year = 100, t.tm_mon = 1, t.tm_mday = 29;  // leap day itself: no extra day yet
  EXPECT_EQ(do_mktime(&t), 951782400);
  t.tm_mon = 2, t.tm_mday = 1;
  EXPECT_EQ(do_mktime(&t), 951868800);
  t = {};
  t.tm_year = 70, t.tm_mday = 1, t.tm_sec = -1;  // no normalisation
  EXPECT_EQ(do_mktime(&t), -1);
}

TEST(DateTest, Scanners) {
  const char s[] = "a  bc";
  const int len = 5;
  const struct {
    int from;
    char c;
    int find, skip;
  } cases[] = {
      {0, ' ', 1, 0},   {1, ' ', 1, 3},      {2, ' ', 2, 3},  {3, ' ', -1, 3},   {0, 'c', 4, 0},
      {4, 'c', 4, len}, {len, 'c', -1, len}, {7, 'a', -1, 7}, {-1, 'a', -1, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(findchar(s, c.from, len, c.c), c.find) << c.from << c.c;
    EXPECT_EQ(skipchar(s, c.from, len, c.c), c.skip) << c.from << c.c;
  }
}

TEST(CurrentTimeTest, CachedUntilNextSet) {
  const int now = set_current_time();
  EXPECT_EQ(get_current_time(), now);
  EXPECT_EQ(get_current_time(), now);
  EXPECT_GT(now, 1600000000);
}
