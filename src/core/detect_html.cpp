// The cross-site scripting detector: an HTML tokenizer that follows the
// states a browser goes through (text, tag name, attribute name, quoted and
// unquoted values, comments) without building anything, and refuses the
// markup that runs script. It reads the text four times: as a text node,
// and as the rest of a double-quoted, a single-quoted and an unquoted
// attribute value (what an injection breaks out of).
//
// Text that only mentions markup passes: '<' not followed by a letter is
// text (3<5, I <3 you), and a tag without handlers or script URLs is
// harmless (<b>, <a href="page.html">).

#include <algorithm>
#include <array>
#include <cstring>

#include "core/detect.h"

namespace {

bool letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool html_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// Tags that run script or load active content whatever their attributes.
constexpr std::string_view SCRIPT_TAGS[] = {"applet", "base", "embed", "frame", "iframe",
                                             "import", "object", "script", "xml"};
// Attributes whose value is a URL the browser loads or follows.
constexpr std::string_view URL_ATTRS[] = {
    "action",  "archive", "background", "by",       "cite",   "classid", "code",   "codebase", "content",
    "data",    "datasrc", "dynsrc",     "folder",   "formaction", "from", "href", "icon",     "longdesc",
    "lowsrc",  "manifest", "ping",      "poster",   "profile", "src",    "to",      "usemap", "values",
    "xlink:href"};
// Schemes that run script; data: is refused unless it is a raster image.
constexpr std::string_view SCRIPT_SCHEMES[] = {"javascript", "livescript", "mocha", "vbscript"};
constexpr std::string_view SAFE_DATA[] = {"image/bmp", "image/gif", "image/jpeg", "image/jpg", "image/png",
                                          "image/webp"};
// What in a style sheet runs script or loads code, after CSS escapes,
// comments and spaces are taken out.
constexpr std::string_view STYLE_DANGERS[] = {"expression(", "javascript:", "vbscript:", "livescript:",
                                              "behavior:",   "behaviour:",  "-moz-binding", "@import"};

// Longest tag or attribute name that can match a table entry.
constexpr size_t NAME_MAX = 16;
constexpr size_t SCHEME_MAX = 12;
constexpr size_t EVENT_MIN = 5;  // "on" and at least three letters: oncut, onload

template <size_t N>
bool in(std::string_view name, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A lower-cased tag or attribute name with NULs taken out (some browsers
// ignored them inside names); longer names keep their first NAME_MAX bytes
// and never match a table.
struct name_buf {
  char text[NAME_MAX];
  size_t len = 0;
  bool long_name = false;
  void add(unsigned char c) {
    if (c == 0) return;
    if (len == NAME_MAX) {
      long_name = true;
      return;
    }
    text[len++] = static_cast<char>(lower(c));
  }
  std::string_view view() const { return long_name ? std::string_view() : std::string_view(text, len); }
  bool starts_on() const { return len >= 2 && text[0] == 'o' && text[1] == 'n'; }
  size_t full_len() const { return long_name ? NAME_MAX + 1 : len; }
};

struct named_entity {
  std::string_view name;
  char32_t value;
  bool legacy;  // recognised without its ';'
};
constexpr named_entity ENTITIES[] = {
    {"amp", '&', true},      {"apos", '\'', false},  {"bsol", '\\', false}, {"colon", ':', false},
    {"comma", ',', false},   {"equals", '=', false}, {"excl", '!', false},  {"grave", '`', false},
    {"gt", '>', true},       {"lowbar", '_', false}, {"lpar", '(', false},  {"lt", '<', true},
    {"nbsp", 0xa0, true},    {"newline", '\n', false}, {"num", '#', false}, {"percnt", '%', false},
    {"period", '.', false},  {"plus", '+', false},   {"quest", '?', false}, {"quot", '"', true},
    {"rpar", ')', false},    {"semi", ';', false},   {"sol", '/', false},   {"tab", '\t', false},
};
constexpr size_t ENTITY_NAME_MAX = 8;
constexpr char32_t CODE_POINT_MAX = 0x10ffff;
constexpr char32_t REPLACEMENT = 0xfffd;

// Reads an attribute value with character references decoded, as the
// browser hands it to the URL or style parser.
struct value_reader {
  const char *p;
  const char *end;

  // The next character, or -1 at the end.
  long next() {
    if (p >= end) return -1;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (c != '&' || p >= end) return c;
    const char *at = p;
    if (*at == '#') {
      at++;
      const bool hex = at < end && (*at == 'x' || *at == 'X');
      if (hex) at++;
      const char *digits = at;
      char32_t v = 0;
      while (at < end) {
        const unsigned char d = static_cast<unsigned char>(*at);
        int dv;
        if (d >= '0' && d <= '9') dv = d - '0';
        else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') dv = (d | 0x20) - 'a' + 10;
        else break;
        v = v > CODE_POINT_MAX ? v : v * (hex ? 16 : 10) + static_cast<char32_t>(dv);
        at++;
      }
      if (at == digits) return c;
      if (at < end && *at == ';') at++;
      p = at;
      return v > CODE_POINT_MAX ? REPLACEMENT : static_cast<long>(v);
    }
    char name[ENTITY_NAME_MAX];
    size_t len = 0;
    while (at < end && len < ENTITY_NAME_MAX && letter(static_cast<unsigned char>(*at)))
      name[len++] = static_cast<char>(lower(static_cast<unsigned char>(*at++)));
    const bool semicolon = at < end && *at == ';';
    for (const named_entity &e : ENTITIES) {
      if (e.name != std::string_view(name, len) || !(semicolon || e.legacy)) continue;
      p = semicolon ? at + 1 : at;
      return static_cast<long>(e.value);
    }
    return c;
  }
};

// Characters a URL parser (or an old one) skips inside a scheme.
bool scheme_noise(long c) { return c <= ' ' || c == 0x7f || c == 0xa0 || c == '`'; }

bool script_url(const char *v, const char *end) {
  value_reader rd{v, end};
  char scheme[SCHEME_MAX];
  size_t len = 0;
  long c;
  while ((c = rd.next()) >= 0) {
    if (scheme_noise(c)) continue;
    if (c == ':') break;
    if (c > 0x7f || !letter(static_cast<unsigned char>(c)) || len == SCHEME_MAX) return false;
    scheme[len++] = static_cast<char>(lower(static_cast<unsigned char>(c)));
  }
  if (c != ':') return false;
  const std::string_view name(scheme, len);
  if (in(name, SCRIPT_SCHEMES)) return true;
  if (name != "data") return false;
  char type[NAME_MAX];
  size_t tlen = 0;
  while (tlen < NAME_MAX && (c = rd.next()) >= 0 && c != ';' && c != ',') {
    if (scheme_noise(c)) continue;
    type[tlen++] = static_cast<char>(c < 0x80 ? lower(static_cast<unsigned char>(c)) : '?');
  }
  return !in(std::string_view(type, tlen), SAFE_DATA);
}

// Style text with CSS escapes decoded, comments and spaces dropped,
// lower-cased, searched for what runs script. `entities`: an attribute value,
// whose character references the browser decodes first.
bool dangerous_style(const char *v, const char *end, bool entities) {
  constexpr size_t TAIL = 16;
  char tail[TAIL] = {};
  size_t seen = 0;
  value_reader rd{v, end};
  auto next = [&]() -> long {
    if (entities) return rd.next();
    return rd.p < rd.end ? static_cast<unsigned char>(*rd.p++) : -1;
  };
  long pending = -1;  // a character read ahead and not yet used
  auto take = [&]() -> long {
    if (pending >= 0) {
      long c = pending;
      pending = -1;
      return c;
    }
    return next();
  };
  constexpr int CSS_ESCAPE_DIGITS = 6;
  for (;;) {
    long c = take();
    if (c < 0) return false;
    if (c == '\\') {
      long d = take();
      if (d < 0) return false;
      int digits = 0;
      long value = 0;
      while (digits < CSS_ESCAPE_DIGITS && d >= 0 && d < 0x80 &&
             ((d >= '0' && d <= '9') || ((d | 0x20) >= 'a' && (d | 0x20) <= 'f'))) {
        value = value * 16 + (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        digits++;
        d = take();
      }
      if (digits > 0) {
        if (d >= 0 && !(d <= ' ')) pending = d;
        c = value;
      } else if (d == '\n') {
        continue;
      } else {
        c = d;
      }
    } else if (c == '/') {
      const long d = take();
      if (d == '*') {
        long prev = 0;
        for (;;) {
          const long e = take();
          if (e < 0) return false;
          if (prev == '*' && e == '/') break;
          prev = e;
        }
        continue;
      }
      pending = d;
    }
    if (c <= ' ' || c == 0x7f) continue;
    const char ch = static_cast<char>(c < 0x80 ? lower(static_cast<unsigned char>(c)) : '?');
    std::memmove(tail, tail + 1, TAIL - 1);
    tail[TAIL - 1] = ch;
    seen++;
    for (std::string_view d : STYLE_DANGERS) {
      if (seen < d.size()) continue;
      if (std::string_view(tail + TAIL - d.size(), d.size()) == d) return true;
    }
  }
}

// The tags whose attributes or content add rules of their own.
enum class tag_kind : uint8_t { other, meta, link, style };

struct html_reader {
  const char *s;
  int n;
  bool more_follows;
  bool attack = false;
  bool stopped = false;  // a construct reached the end with more to come
};

// One attribute, name and value known.
void judge_attribute(html_reader &h, tag_kind tag, const name_buf &name, bool has_value, const char *v,
                     const char *vend) {
  if (has_value && name.starts_on() && name.full_len() >= EVENT_MIN) h.attack = true;
  if (!has_value) return;
  const std::string_view nm = name.view();
  if (vend - v >= 2 && v[0] == '&' && v[1] == '{') h.attack = true;  // a script entity: &{...}
  if (in(nm, URL_ATTRS) && script_url(v, vend)) h.attack = true;
  if (nm == "style" && dangerous_style(v, vend, true)) h.attack = true;
  if (nm == "srcdoc") {
    value_reader rd{v, vend};
    for (long c; (c = rd.next()) >= 0;)
      if (c == '<') h.attack = true;
  }
  if (tag == tag_kind::meta && nm == "http-equiv") h.attack = true;
  if (tag == tag_kind::link && nm == "href") h.attack = true;
  // A style element typed as script (text/javascript) is run as script.
  if (tag == tag_kind::style && nm == "type") {
    constexpr std::string_view SCRIPT = "script";
    for (const char *p = v; p + SCRIPT.size() <= static_cast<size_t>(vend - v) + v; p++) {
      size_t i = 0;
      while (i < SCRIPT.size() && lower(static_cast<unsigned char>(p[i])) == SCRIPT[i]) i++;
      if (i == SCRIPT.size()) h.attack = true;
    }
  }
}

// The attributes of a tag from p (inside the tag, after its name or after
// a value); returns the offset after the closing '>', or n.
int read_attributes(html_reader &h, int p, tag_kind tag) {
  const char *s = h.s;
  const int n = h.n;
  while (p < n && !h.attack) {
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (html_space(c) || c == '/') {
      p++;
      continue;
    }
    if (c == '>') return p + 1;
    name_buf name;
    name.add(c);
    p++;
    while (p < n) {
      const unsigned char d = static_cast<unsigned char>(s[p]);
      if (html_space(d) || d == '/' || d == '>' || d == '=') break;
      name.add(d);
      p++;
    }
    int q = p;
    while (q < n && html_space(static_cast<unsigned char>(s[q]))) q++;
    if (q >= n) {
      if (h.more_follows) {
        h.stopped = true;
        return n;
      }
      judge_attribute(h, tag, name, false, nullptr, nullptr);
      return n;
    }
    if (s[q] != '=') {
      judge_attribute(h, tag, name, false, nullptr, nullptr);
      p = q;
      continue;
    }
    // A handler is a handler whatever its value: decided at the '='.
    if (name.starts_on() && name.full_len() >= EVENT_MIN) {
      h.attack = true;
      return n;
    }
    q++;
    while (q < n && html_space(static_cast<unsigned char>(s[q]))) q++;
    if (q >= n) {
      if (h.more_follows) h.stopped = true;
      return n;
    }
    const char *v;
    const char *vend;
    if (s[q] == '"' || s[q] == '\'') {
      const char *close = static_cast<const char *>(memchr(s + q + 1, s[q], n - q - 1));
      v = s + q + 1;
      if (!close && h.more_follows) {
        h.stopped = true;
        return n;
      }
      vend = close ? close : s + n;
      p = close ? static_cast<int>(close - s) + 1 : n;
    } else {
      int e = q;
      while (e < n && !html_space(static_cast<unsigned char>(s[e])) && s[e] != '>') e++;
      if (e >= n && h.more_follows) {
        h.stopped = true;
        return n;
      }
      v = s + q;
      vend = s + e;
      p = e;
    }
    judge_attribute(h, tag, name, true, v, vend);
  }
  return p;
}

// Offset of "</style" (any case) from p, or -1.
int find_style_end(const char *s, int n, int p) {
  constexpr std::string_view END = "</style";
  while (p + static_cast<int>(END.size()) <= n) {
    const char *lt = static_cast<const char *>(memchr(s + p, '<', n - p));
    if (!lt) return -1;
    p = static_cast<int>(lt - s);
    if (p + static_cast<int>(END.size()) > n) return -1;
    bool same = true;
    for (size_t i = 0; i < END.size() && same; i++) same = lower(static_cast<unsigned char>(s[p + i])) == END[i];
    if (same) return p;
    p++;
  }
  return -1;
}

// A start tag whose name begins at p; returns where reading goes on.
int read_start_tag(html_reader &h, int p) {
  const char *s = h.s;
  const int n = h.n;
  name_buf name;
  while (p < n) {
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (html_space(c) || c == '/' || c == '>') break;
    name.add(c);
    p++;
  }
  if (p >= n && h.more_follows) {
    h.stopped = true;
    return n;
  }
  const std::string_view nm = name.view();
  if (in(nm, SCRIPT_TAGS)) {
    h.attack = true;
    return n;
  }
  const tag_kind kind = nm == "meta" ? tag_kind::meta
                        : nm == "link" ? tag_kind::link
                        : nm == "style" ? tag_kind::style
                                         : tag_kind::other;
  p = read_attributes(h, p, kind);
  if (h.attack || h.stopped || kind != tag_kind::style) return p;
  // A style element's content is a style sheet up to its end tag.
  const int close = find_style_end(s, n, p);
  if (close < 0 && h.more_follows) {
    // Only what no later byte can change: an escape may be cut at the end.
    constexpr int UNSETTLED = 8;
    if (n - UNSETTLED > p && dangerous_style(s + p, s + n - UNSETTLED, false)) h.attack = true;
    h.stopped = true;
    return n;
  }
  const int content_end = close < 0 ? n : close;
  if (dangerous_style(s + p, s + content_end, false)) h.attack = true;
  return content_end;
}

// A comment or other markup declaration from p (just after "<!" or "<?"):
// it refuses when it hides markup or is a conditional or server-side one.
int read_declaration(html_reader &h, int p, bool comment) {
  const char *s = h.s;
  const int n = h.n;
  int end = -1;
  int content_end;
  if (comment) {
    for (int q = p; q + 2 < n; q++) {
      if (s[q] == '-' && s[q + 1] == '-' && s[q + 2] == '>') {
        end = q + 3;
        break;
      }
    }
    content_end = end < 0 ? n : end - 3;
  } else {
    const char *gt = static_cast<const char *>(memchr(s + p, '>', n - p));
    end = gt ? static_cast<int>(gt - s) + 1 : -1;
    content_end = end < 0 ? n : end - 1;
  }
  if (end < 0 && h.more_follows) {
    h.stopped = true;
    return n;
  }
  if (comment && content_end > p && (s[p] == '[' || s[p] == '#')) h.attack = true;  // <!--[if, <!--#exec
  for (int q = p; q + 1 < content_end && !h.attack; q++) {
    const unsigned char next = static_cast<unsigned char>(s[q + 1]);
    if (s[q] == '<' && (letter(next) || next == '!' || next == '/')) h.attack = true;
  }
  return end < 0 ? n : end;
}

// Text from p: markup starts at a '<' that a tag, an end tag or a
// declaration may follow.
void read_text(html_reader &h, int p) {
  const char *s = h.s;
  const int n = h.n;
  while (p < n && !h.attack && !h.stopped) {
    const char *lt = static_cast<const char *>(memchr(s + p, '<', n - p));
    if (!lt) return;
    p = static_cast<int>(lt - s) + 1;
    if (p >= n) return;
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (letter(c)) {
      p = read_start_tag(h, p);
    } else if (c == '/' && p + 1 < n && letter(static_cast<unsigned char>(s[p + 1]))) {
      const char *gt = static_cast<const char *>(memchr(s + p, '>', n - p));
      p = gt ? static_cast<int>(gt - s) + 1 : n;
    } else if (c == '!') {
      const bool comment = p + 2 < n && s[p + 1] == '-' && s[p + 2] == '-';
      p = read_declaration(h, comment ? p + 3 : p + 1, comment);
    } else if (c == '?') {
      p = read_declaration(h, p + 1, false);
    }
  }
}

enum class html_context : uint8_t { text, double_quoted, single_quoted, unquoted };

// Nothing runs script without a tag ('<') or an attribute value ('=').
bool markup_possible(const char *s, int n) { return memchr(s, '<', n) || memchr(s, '=', n); }

bool read_as(std::string_view text, html_context context, bool more_follows) {
  html_reader h{text.data(), static_cast<int>(text.size()), more_follows};
  int p = 0;
  if (context == html_context::double_quoted || context == html_context::single_quoted) {
    const char quote = context == html_context::double_quoted ? '"' : '\'';
    const char *close = static_cast<const char *>(memchr(h.s, quote, h.n));
    if (!close) return false;
    p = static_cast<int>(close - h.s) + 1;
  } else if (context == html_context::unquoted) {
    while (p < h.n && !html_space(static_cast<unsigned char>(h.s[p])) && h.s[p] != '>') p++;
    if (p >= h.n) return false;
  }
  if (!markup_possible(h.s + p, h.n - p)) return false;
  if (context != html_context::text) p = read_attributes(h, p, tag_kind::other);
  if (!h.attack && !h.stopped) read_text(h, p);
  return h.attack;
}

}  // namespace

detect_result detect_html(std::string_view text, bool more_follows) {
  for (const html_context c :
       {html_context::text, html_context::double_quoted, html_context::single_quoted, html_context::unquoted})
    if (read_as(text, c, more_follows)) return detect_result::attack;
  return detect_result::pass;
}
