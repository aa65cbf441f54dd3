// The health check's reading of a status line; its requests, time-outs and
// effect on the balancer are driven end to end in tests/e2e.

#include "balancer/healthcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The rows sit at the edges of each verdict: 200 and 399 pass, 199 and 404 fail with their code
// still reported, and a line without its "\n" asks for more even when the "\r" is there.
TEST(HealthCheckStatus, StatusLines) {
  using v = healthcheck_verdict;
  struct {
    std::string text;
    v verdict;
    // 0 where the verdict is more or malformed: no code may be reported from such a line.
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", v::pass, 200},
      {"HTTP/1.0 204 No Content\r\nX: y\r\n", v::pass, 204},
      {"HTTP/1.1 301 Moved\r\n", v::pass, 301},
      {"HTTP/1.1 399\r\n", v::pass, 399},
      {"HTTP/1.1 200\n", v::pass, 200},
      {"HTTP/1.1 199 Early\r\n", v::fail, 199},
      {"HTTP/1.1 404 Not Found\r\n", v::fail, 404},
      {"HTTP/1.1 500 Internal Server Error\r\n", v::fail, 500},
      {"HTTP/1.1 200 OK", v::more, 0},
      {"", v::more, 0},
      {"HTTP/1.1 200 OK\r", v::more, 0},
      {"HTTP/2 200 OK\r\n", v::malformed, 0},
      {"http/1.1 200 OK\r\n", v::malformed, 0},
      {"HTTP/1.1 20 OK\r\n", v::malformed, 0},
      {"HTTP/1.1 2000 OK\r\n", v::malformed, 0},
      {"HTTP/1.1  200 OK\r\n", v::malformed, 0},
      {"HTTP/1.x 200 OK\r\n", v::malformed, 0},
      {"ICY 200 OK\r\n", v::malformed, 0},
      {"\r\n", v::malformed, 0},
  };
  for (const auto &c : cases) {
    // Reset for each case, so a code read from one row cannot satisfy the next.
    int status = 0;
    EXPECT_EQ(healthcheck_read_status(c.text.data(), static_cast<int>(c.text.size()), &status), c.verdict)
        << c.text;
    EXPECT_EQ(status, c.status) << c.text;
  }
}

}  // namespace
