// Nanoseconds per head for the request and reply parsers, on heads shaped
// like what a current browser sends and a typical backend answers.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/buffer.h"
#include "http/currenttime.h"
#include "http/http.h"

namespace {

// The 13 header lines, Host through Cookie, are the count that BM_ParseBrowserRequest checks after
// its loop, so adding or dropping one here means changing that number too.
const char BROWSER_REQUEST[] =
    "GET /catalog/item.php?id=4711&ref=front HTTP/1.1\r\n"
    "Host: shop.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Referer: http://shop.example.com/catalog/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: brondell=2; sid=8f14e45fceea167a\r\n"
    "\r\n";

// BM_ParseReply reports an error unless this head parses as cacheable, so an edit to its status or
// caching headers can fail the benchmark.
const char TYPICAL_REPLY[] =
    "HTTP/1.1 200 OK\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Server: Apache\r\n"
    "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
    "ETag: \"5e1-4f8a1c2b3d4e5\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "Cache-Control: public, max-age=3600\r\n"
    "Content-Length: 15073\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: text/html; charset=UTF-8\r\n"
    "\r\n";

struct bench_setup {
  bufferpool pool;
  bench_setup() {
    set_current_time();
    http_init({864000, false, nullptr, false});
    bufferpool_init(&pool, 4096, 4);
  }
};

// The library may call a benchmark function several times while it settles the iteration count;
// the function-local static makes the clock, parser and pool setup run only on the first call.
bench_setup &setup() {
  static bench_setup s;
  return s;
}

// The text goes in without its terminating zero, since strlen leaves it out. The caller owns the
// returned reference and drops it with buffer_unref.
buffer *head_buffer(const char *head) {
  buffer *b = buffer_alloc(&setup().pool);
  buffer_add(b, head, (int)strlen(head));
  return b;
}

void BM_ParseBrowserRequest(benchmark::State &state) {
  buffer *b = head_buffer(BROWSER_REQUEST);
  static http_request req;
  static http_parse parse;
  for (auto _ : state) {
    // Every pass parses the same buffer into the same static structs, so both are initialised
    // again first; that cost is part of the measured time.
    http_init_request(&req, b, &parse);
    http_parse_result rc = http_parse_request(&req, &parse);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(req.session_id);
  }
  // Checked once after the loop, outside the timing, so it sees only what the last pass left in
  // req.
  if (req.num_headers != 13) state.SkipWithError("request did not parse");
  state.SetLabel(std::to_string(b->size) + "-byte head");
  buffer_unref(b);
}
BENCHMARK(BM_ParseBrowserRequest);

void BM_ParseReply(benchmark::State &state) {
  buffer *b = head_buffer(TYPICAL_REPLY);
  static http_reply rep;
  static http_parse parse;
  for (auto _ : state) {
    http_init_reply(&rep, b, &parse);
    http_parse_result rc = http_parse_reply(&rep, &parse);
    benchmark::DoNotOptimize(rc);
    // Keeps the parsed field observable, so the compiler cannot drop the work that produces it.
    benchmark::DoNotOptimize(rep.expires);
  }
  if (!rep.cacheable) state.SkipWithError("reply did not parse as cacheable");
  state.SetLabel(std::to_string(b->size) + "-byte head");
  buffer_unref(b);
}
BENCHMARK(BM_ParseReply);

}  // namespace

BENCHMARK_MAIN();
