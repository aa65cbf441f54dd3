// The intake checks of a request in both modes with every switch on: the
// input's first line is the URL, the rest the value of a User-Agent and of
// a Cookie header. Every decoded copy goes back to the pool, no attack text
// is left pointing into one, and with the tokens a query name or value
// that the detectors refuse alone refuses the request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "conf/conf.h"
#include "detect/detect.h"
#include "filter/filter.h"
#include "fuzz/fuzz_common.h"
#include "http/http.h"

namespace {

bufferpool requestpool;
bufferpool filterpool;
sockaddr_in6 client{};

// Header values hold no line break; the URL no space or control byte.
std::string kept(std::string_view s, bool url) {
  std::string out;
  for (const char c : s)
    if (url ? static_cast<unsigned char>(c) > ' ' && c != 0x7f : c != '\r' && c != '\n' && c != 0) out += c;
  return out;
}

// 1 refused, 0 passed, -1 the head did not parse.
int refused(const std::string &head, config_detection mode) {
  Config.detection = mode;
  http_request r{};
  http_parse p{};
  buffer *b = buffer_alloc(&requestpool);
  buffer_add(b, head.data(), static_cast<int>(head.size()));
  http_init_request(&r, b, &p);
  int attack = -1;
  if (http_parse_request(&r, &p) == http_parse_result::ok) {
    const filter_context ctx{&filterpool, nullptr, &client};
    attack = filter_check_request(&r, ctx) == filter_result::attack ? 1 : 0;
    FUZZ_CHECK(r.attack == nullptr);
  }
  http_free_request(&r);
  FUZZ_CHECK(filterpool.buffers.allocated == filterpool.buffers.numfree);
  return attack;
}

// A query text, decoded, that the detectors refuse by itself.
bool refused_alone(std::string_view raw) {
  std::string text(raw);
  text.resize(static_cast<size_t>(urldecode(text.data(), static_cast<int>(text.size()))));
  return detect_sql(text, false) == detect_result::attack || detect_html(text, false) == detect_result::attack;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::default_config();
  Config.enable_sec_xss = Config.enable_sec_cookiexss = 1;
  Config.enable_sec_headersql = Config.enable_sec_headerxss = 1;
  filter_init();
  bufferpool_init(&requestpool, 1024, 16);
  bufferpool_init(&filterpool, 1024, 16);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  const size_t nl = in.find('\n');
  const std::string url = "/" + kept(in.substr(0, nl), true);
  const std::string value = nl == std::string_view::npos ? std::string() : kept(in.substr(nl + 1), false);
  const std::string head =
      "GET " + url + " HTTP/1.1\r\nHost: h\r\nUser-Agent: " + value + "\r\nCookie: " + value + "\r\n\r\n";
  refused(head, config_detection::patterns);
  if (refused(head, config_detection::tokens) != 0 || url.size() > static_cast<size_t>(FILTER_TEXT_MAX)) return 0;
  const size_t q = url.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = param.find('=');
    FUZZ_CHECK(!refused_alone(param.substr(0, eq)) || eq == std::string_view::npos);
    FUZZ_CHECK(!refused_alone(eq == std::string_view::npos ? param : param.substr(eq + 1)));
  }
  return 0;
}
