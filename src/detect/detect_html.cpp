// The cross-site scripting detector: an HTML tokenizer that follows the
// states a browser goes through (text, tag name, attribute name, quoted and
// unquoted values, comments) without building anything, and refuses the
// markup that runs script. It reads the text four times: as a text node,
// and as the rest of a double-quoted, a single-quoted and an unquoted
// attribute value (what an injection breaks out of). A fifth reading takes
// it as the rest of a string in the page's script.
//
// Text that only mentions markup passes: '<' not followed by a letter is
// text (3<5, I <3 you), and a tag without handlers or script URLs is
// harmless (<b>, <a href="page.html">).

#include <algorithm>
#include <array>
#include <cstring>

#include "detect/detect.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool html_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}
bool hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Tags that run script or load active content whatever their attributes.
constexpr std::string_view SCRIPT_TAGS[] = {"applet", "base",   "embed",  "frame", "iframe",
                                            "import", "object", "script", "xml"};
// Tags of the document's own structure. No value needs them, and they only
// take the page over: a frameset replaces what it shows, and the
// attributes of a second html or body merge into the page's own.
constexpr std::string_view PAGE_TAGS[] = {"body", "frameset", "head", "html"};
// Attributes whose value is a URL the browser loads or follows.
constexpr std::string_view URL_ATTRS[] = {
    "action",   "archive", "background", "by",       "cite",   "classid",  "code",
    "codebase", "content", "data",       "datasrc",  "dynsrc", "folder",   "formaction",
    "from",     "href",    "icon",       "longdesc", "lowsrc", "manifest", "ping",
    "poster",   "profile", "src",        "to",       "usemap", "values",   "xlink:href"};
// Schemes that run script; data: is refused unless it is a raster image.
constexpr std::string_view SCRIPT_SCHEMES[] = {"javascript", "livescript", "mocha", "vbscript"};
constexpr std::string_view SAFE_DATA[] = {"image/bmp", "image/gif", "image/jpeg",
                                          "image/jpg", "image/png", "image/webp"};
// What in a style sheet runs script or loads code, after CSS escapes,
// comments and spaces are taken out.
constexpr std::string_view STYLE_DANGERS[] = {"expression(", "javascript:", "vbscript:",    "livescript:",
                                              "behavior:",   "behaviour:",  "-moz-binding", "@import"};
// The same carriers in text that is not known to be a style sheet (what an
// injection into one would write): only in the shape a property or a rule
// gives them, so that prose about expressions, behaviour or url(image.png)
// passes.
constexpr std::string_view FREE_STYLE_DANGERS[] = {
    ":expression(",     "behavior:url(",     "behaviour:url(",     "-moz-binding:url(", "url(javascript:",
    "url('javascript:", "url(\"javascript:", "url(vbscript:",      "url('vbscript:",    "url(\"vbscript:",
    "url(livescript:",  "@import'",          "@import\"",          "@importurl(",
};
// The last byte of every entry: only after one of them is the table looked at.
constexpr std::string_view STYLE_DANGER_ENDS = "(:'\"gt";
// Tags that load or run what they name in an XML document, as local names
// after a namespace prefix: XInclude, and VML frames of old browsers.
constexpr std::string_view XML_SCRIPT_TAGS[] = {"include", "vmlframe"};
// Processing instructions that load a style sheet or a behaviour.
constexpr std::string_view SCRIPT_INSTRUCTIONS[] = {"import", "xml-stylesheet"};

// Longest tag or attribute name that can match a table entry.
constexpr size_t NAME_MAX = 16;
constexpr size_t SCHEME_MAX = 12;
constexpr size_t EVENT_MIN = 5;  // "on" and at least three letters: oncut, onload

// Most names share no first letter with an entry: that byte is compared
// before the length and the rest.
template <size_t N>
bool in(std::string_view name, const std::string_view (&list)[N]) {
  if (name.empty()) return std::find(std::begin(list), std::end(list), name) != std::end(list);
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view e) { return !e.empty() && e[0] == name[0] && e == name; });
}

// A lower-cased tag or attribute name with NULs taken out (some browsers
// ignored them inside names); longer names keep their first NAME_MAX bytes
// and never match a table.
struct name_buf {
  char text[NAME_MAX];
  size_t len = 0;
  bool long_name = false;
  // Kept as the letters come: read back from text, the two byte stores
  // would stall the wider load the comparison becomes.
  bool on = false;
  char first = 0;
  void add(unsigned char c) {
    if (c == 0) return;
    if (len == NAME_MAX) {
      long_name = true;
      return;
    }
    const char l = static_cast<char>(lower(c));
    if (len == 0) first = l;
    if (len == 1) on = first == 'o' && l == 'n';
    text[len++] = l;
  }
  std::string_view view() const { return long_name ? std::string_view() : std::string_view(text, len); }
  bool starts_on() const { return on; }
  size_t full_len() const { return long_name ? NAME_MAX + 1 : len; }
};

struct named_entity {
  std::string_view name;
  char32_t value;
  bool legacy;  // recognised without its ';'
};
constexpr named_entity ENTITIES[] = {
    {"amp", '&', true},     {"apos", '\'', false},    {"bsol", '\\', false}, {"colon", ':', false},
    {"comma", ',', false},  {"equals", '=', false},   {"excl", '!', false},  {"grave", '`', false},
    {"gt", '>', true},      {"lowbar", '_', false},   {"lpar", '(', false},  {"lt", '<', true},
    {"nbsp", 0xa0, true},   {"newline", '\n', false}, {"num", '#', false},   {"percnt", '%', false},
    {"period", '.', false}, {"plus", '+', false},     {"quest", '?', false}, {"quot", '"', true},
    {"rpar", ')', false},   {"semi", ';', false},     {"sol", '/', false},   {"tab", '\t', false},
};
constexpr size_t ENTITY_NAME_MAX = 8;
constexpr char32_t CODE_POINT_MAX = 0x10ffff;
constexpr char32_t REPLACEMENT = 0xfffd;

// Reads an attribute value with character references decoded, as the
// browser hands it to the URL or style parser.
struct value_reader {
  const char *p;
  const char *end;
  // The last reference read touched the end: more bytes could make it
  // another character (&#10 then 6, &amp then x).
  bool cut = false;

  // The next character, or -1 at the end.
  long next() {
    cut = false;
    if (p >= end) return -1;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (c != '&') return c;
    if (p >= end) {
      cut = true;
      return c;
    }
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
        if (d >= '0' && d <= '9')
          dv = d - '0';
        else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f')
          dv = (d | 0x20) - 'a' + 10;
        else
          break;
        v = v > CODE_POINT_MAX ? v : v * (hex ? 16 : 10) + static_cast<char32_t>(dv);
        at++;
      }
      cut = at >= end;
      if (at == digits) return c;
      if (at < end && *at == ';') at++;
      p = at;
      return v > CODE_POINT_MAX ? REPLACEMENT : static_cast<long>(v);
    }
    char name[ENTITY_NAME_MAX];
    size_t len = 0;
    while (at < end && len < ENTITY_NAME_MAX && letter(static_cast<unsigned char>(*at)))
      name[len++] = static_cast<char>(lower(static_cast<unsigned char>(*at++)));
    cut = at >= end;
    const bool semicolon = at < end && *at == ';';
    const std::string_view read(name, len);
    for (const named_entity &e : ENTITIES) {
      if (e.name != read || !(semicolon || e.legacy)) continue;
      p = semicolon ? at + 1 : at;
      return static_cast<long>(e.value);
    }
    // In text a legacy name is taken from the front of a longer run of
    // letters: &ltscript is <script.
    for (const named_entity &e : ENTITIES) {
      if (!e.legacy || !read.starts_with(e.name)) continue;
      p += e.name.size();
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
// With more to come, a style text is judged without its last bytes, which
// an escape cut at the end may still change.
constexpr int STYLE_UNSETTLED = 8;

template <size_t N>
bool dangerous_style(const char *v, const char *end, bool entities, const std::string_view (&dangers)[N]) {
  constexpr size_t TAIL = 20;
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
    if (STYLE_DANGER_ENDS.find(ch) == std::string_view::npos) continue;
    for (std::string_view d : dangers) {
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
  // An svg or math element has started. Its foreign content reads a style
  // element's content as markup, and markup in an attribute value is how a
  // page serialised and parsed again is made to differ from the first
  // parse. The end tags are not followed: where the tree builder leaves
  // foreign content differs between those two parses.
  bool foreign = false;
  int style_read = 0;  // a style sheet in foreign content was judged up to here
};

// One attribute, name and value known.
void judge_attribute(html_reader &h, tag_kind tag, const name_buf &name, bool has_value, const char *v,
                     const char *vend) {
  if (has_value && name.starts_on() && name.full_len() >= EVENT_MIN) h.attack = true;
  if (!has_value) return;
  const std::string_view nm = name.view();
  if (vend - v >= 2 && v[0] == '&' && v[1] == '{') h.attack = true;  // a script entity: &{...}
  if (in(nm, URL_ATTRS) && script_url(v, vend)) h.attack = true;
  if (nm == "style" && dangerous_style(v, vend, true, STYLE_DANGERS)) h.attack = true;
  if (nm == "srcdoc") {
    value_reader rd{v, vend};
    for (long c; (c = rd.next()) >= 0;)
      if (c == '<') h.attack = true;
  }
  if (h.foreign) {
    value_reader rd{v, vend};
    for (long c, prev = 0; (c = rd.next()) >= 0; prev = c)
      if (prev == '<' && ((c < 0x80 && letter(static_cast<unsigned char>(c))) || c == '/' || c == '!'))
        h.attack = true;
  }
  // The XHTML namespace makes an element of an XML document (an svg image,
  // a feed) HTML, with its scripts and handlers.
  constexpr std::string_view XHTML_NAMESPACE = "w3.org/1999/xhtml";
  if ((nm == "xmlns" || nm.starts_with("xmlns:")) &&
      std::string_view(v, static_cast<size_t>(vend - v)).find(XHTML_NAMESPACE) != std::string_view::npos)
    h.attack = true;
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

struct byte_set {
  bool has[256];
};
constexpr byte_set make_set(std::string_view bytes) {
  byte_set b{};
  for (const char c : bytes) b.has[static_cast<unsigned char>(c)] = true;
  return b;
}
// What ends an attribute name.
constexpr byte_set NAME_END = make_set(" \t\n\r\f/>=");

// Names without a value are judged on nothing, so up to the next '>' or '='
// only where the tag ends or which name owns the '=' matters: from p (where
// an attribute may start), the offset just past that '>', or where the
// attribute the '=' belongs to starts. With neither ahead, p: the names are
// walked to the end, where more text may still follow.
int skip_valueless(const char *s, int n, int p) {
  const char *eq = static_cast<const char *>(memchr(s + p, '=', n - p));
  const int limit = eq ? static_cast<int>(eq - s) : n;
  const char *gt = static_cast<const char *>(memchr(s + p, '>', limit - p));
  if (gt) return static_cast<int>(gt - s);
  if (!eq) return p;
  const int e = limit;
  int b = e - 1;
  while (b >= p && html_space(static_cast<unsigned char>(s[b]))) b--;
  // Only spaces or a '/' before it: the '=' starts a name of its own.
  if (b < p || s[b] == '/') return e;
  while (b > p && !html_space(static_cast<unsigned char>(s[b - 1])) && s[b - 1] != '/') b--;
  return b;
}

// The attributes of a tag from p (inside the tag, after its name or after
// a value); returns the offset after the closing '>', or n.
int read_attributes(html_reader &h, int p, tag_kind tag) {
  const char *s = h.s;
  const int n = h.n;
  while (p < n && !h.attack) {
    p = skip_valueless(s, n, p);
    if (p >= n) break;
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (html_space(c) || c == '/') {
      p++;
      continue;
    }
    if (c == '>') return p + 1;
    // An attribute without a value is judged on nothing: its name is only
    // gathered once a '=' shows it has one.
    const int name_at = p;
    p++;
    while (p < n && !NAME_END.has[static_cast<unsigned char>(s[p])]) p++;
    int q = p;
    while (q < n && html_space(static_cast<unsigned char>(s[q]))) q++;
    if (q >= n) {
      if (h.more_follows) h.stopped = true;
      return n;
    }
    if (s[q] != '=') {
      p = q;
      continue;
    }
    name_buf name;
    for (int i = name_at; i < p; i++) name.add(static_cast<unsigned char>(s[i]));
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
    for (size_t i = 0; i < END.size() && same; i++)
      same = lower(static_cast<unsigned char>(s[p + i])) == END[i];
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
  // After a namespace prefix (x:script, xi:include) the local name counts.
  const size_t colon = nm.rfind(':');
  const std::string_view local = colon == std::string_view::npos ? std::string_view() : nm.substr(colon + 1);
  if (in(nm, SCRIPT_TAGS) || in(nm, PAGE_TAGS) || in(local, SCRIPT_TAGS) || in(local, XML_SCRIPT_TAGS)) {
    h.attack = true;
    return n;
  }
  if (nm == "svg" || nm == "math") h.foreign = true;
  const tag_kind kind = nm == "meta"    ? tag_kind::meta
                        : nm == "link"  ? tag_kind::link
                        : nm == "style" ? tag_kind::style
                                        : tag_kind::other;
  p = read_attributes(h, p, kind);
  if (h.attack || h.stopped || kind != tag_kind::style) return p;
  // A style element's content is a style sheet up to its end tag; in foreign
  // content it is markup too, read on from its start. A style element inside
  // one already judged ends where that one does: its sheet is not read again.
  if (h.foreign && p < h.style_read) return p;
  const int close = find_style_end(s, n, p);
  if (close < 0 && h.more_follows) {
    if (n - STYLE_UNSETTLED > p && dangerous_style(s + p, s + n - STYLE_UNSETTLED, false, STYLE_DANGERS)) h.attack = true;
    if (h.foreign) {
      h.style_read = n;
      return p;
    }
    h.stopped = true;
    return n;
  }
  const int content_end = close < 0 ? n : close;
  if (dangerous_style(s + p, s + content_end, false, STYLE_DANGERS)) h.attack = true;
  if (!h.foreign) return content_end;
  h.style_read = content_end;
  return p;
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

// Whether the word (lower case) starts at `at`, in any case, before `end`
// and not followed by a name byte.
bool word_at(const char *s, int end, int at, std::string_view word) {
  if (end - at < static_cast<int>(word.size())) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (lower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  const int after = at + static_cast<int>(word.size());
  return after >= end || !(letter(static_cast<unsigned char>(s[after])) || s[after] == '-');
}

// Whether the word stands, space before it, between from and end.
bool contains_word(const char *from, const char *end, std::string_view word) {
  for (const char *p = from; p < end; p++)
    if (html_space(static_cast<unsigned char>(*p)) &&
        word_at(from, static_cast<int>(end - from), static_cast<int>(p + 1 - from), word))
      return true;
  return false;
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
    if (letter(c) || (c == ':' && p + 1 < n && letter(static_cast<unsigned char>(s[p + 1])))) {
      // <:vmlframe: a tag with an empty namespace prefix.
      p = read_start_tag(h, p);
    } else if (c == '/' && p + 1 < n && letter(static_cast<unsigned char>(s[p + 1]))) {
      const char *gt = static_cast<const char *>(memchr(s + p, '>', n - p));
      p = gt ? static_cast<int>(gt - s) + 1 : n;
    } else if (c == '!') {
      const bool comment = p + 2 < n && s[p + 1] == '-' && s[p + 2] == '-';
      const int from = comment ? p + 3 : p + 1;
      p = read_declaration(h, from, comment);
      // An external entity loads what it names into an XML document.
      if (!comment && !h.stopped && word_at(s, p, from, "entity") &&
          (contains_word(s + from, s + p, "system") || contains_word(s + from, s + p, "public")))
        h.attack = true;
    } else if (c == '?') {
      const int from = p + 1;
      p = read_declaration(h, from, false);
      if (!h.stopped && std::any_of(std::begin(SCRIPT_INSTRUCTIONS), std::end(SCRIPT_INSTRUCTIONS),
                                    [&](std::string_view w) { return word_at(s, p, from, w); }))
        h.attack = true;
    }
  }
}

enum class html_context : uint8_t { text, double_quoted, single_quoted, unquoted };

// JavaScript: text that leaves a string (or a script element) of the page's
// own script and goes on with code. After a string literal the language
// allows only an operator or a separator, so a quote followed by a letter
// is prose (O'Reilly), and one followed by an operator and a number is a
// measure (5' - 10'). What is refused is a quote, an operator, then a call
// or an assignment to what loads a page, then what lets the rest of the
// script still parse (-', //, ;). A call alone (a search for alert(1)) is
// no break-out and passes.

// How far one break-out or one script URL is followed: it bounds the work
// per quote, so that a text of quotes stays linear.
constexpr int JS_REACH = 512;
// Calls chained on one callee: Function('...')(), f`x``y`.
constexpr int JS_CALLS = 4;

bool js_ident_start(unsigned char c) { return letter(c) || c == '_' || c == '$' || c >= 0x80; }
bool js_ident(unsigned char c) { return js_ident_start(c) || (c >= '0' && c <= '9'); }
bool js_space(unsigned char c) { return html_space(c) || c == '\v'; }
bool js_quote(unsigned char c) { return c == '\'' || c == '"' || c == '`'; }

// What may follow a closed string and start an expression of its own.
constexpr std::string_view JS_OPERATORS = ";-+*/|&,)}?:=<>%^~!";
// What may follow the injected call so that the page's rest still parses.
// Not ',' or ':', which prose puts after a parenthesis: shoe(s), hats.
constexpr std::string_view JS_AFTER_CALL = ";-+*/|&)}]?=<>%^~!'\"`\n\r";
// Names whose assignment loads or writes the page.
constexpr std::string_view JS_SINKS[] = {"cookie", "href", "innerHTML", "location", "outerHTML", "src"};
// Signs that may stand before code in a script URL: javascript:!alert(1).
constexpr std::string_view JS_UNARY = "!~+-";
// Words that may stand before the callee of an expression.
constexpr std::string_view JS_PREFIX_WORDS[] = {"await", "delete", "new", "typeof", "void"};

bool one_of(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// The bytes one break-out is read in: up to the text's end or the reach.
struct js_text {
  const char *s;
  int end;
  bool real_end;  // end is where the whole text ends: nothing follows
};

// Past spaces and block comments from p; -1 where a comment does not close
// in reach, or a '/' at the end may still open one.
int js_skip(const js_text &t, int p) {
  while (p < t.end) {
    const unsigned char c = static_cast<unsigned char>(t.s[p]);
    if (js_space(c)) {
      p++;
      continue;
    }
    if (c != '/') break;
    if (p + 1 >= t.end) return t.real_end ? p : -1;
    if (t.s[p + 1] != '*') break;
    int q = p + 2;
    while (q + 1 < t.end && !(t.s[q] == '*' && t.s[q + 1] == '/')) q++;
    if (q + 1 >= t.end) return -1;
    p = q + 2;
  }
  return p;
}

// Past a string literal whose quote is at p; -1 when it does not close.
int js_string(const js_text &t, int p) {
  const char quote = t.s[p];
  for (p++; p < t.end; p++) {
    if (t.s[p] == '\\')
      p++;
    else if (t.s[p] == quote)
      return p + 1;
  }
  return -1;
}

// Past the bracketed group opened at p, strings inside skipped; -1 when it
// does not close in reach.
int js_group(const js_text &t, int p) {
  int depth = 0;
  while (p < t.end) {
    const char c = t.s[p];
    if (js_quote(static_cast<unsigned char>(c))) {
      p = js_string(t, p);
      if (p < 0) return -1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') depth++;
    if ((c == ')' || c == ']' || c == '}') && --depth == 0) return p + 1;
    p++;
  }
  return -1;
}

// Past the name at p; -1 when there is none or it touches the end (a name
// is never the last thing of a call).
int js_name(const js_text &t, int p) {
  if (p >= t.end || !js_ident_start(static_cast<unsigned char>(t.s[p]))) return -1;
  while (p < t.end && js_ident(static_cast<unsigned char>(t.s[p]))) p++;
  return p < t.end ? p : -1;
}

// Code from p: a callee (a name with members, a[b], a.b['c'], or a group
// such as (0,eval)) called with ( or a template, or a page-loading name
// assigned. Returns the offset after it (for an assignment, that of its
// '=', which lets the rest parse like any operator), or -1.
int js_code(const js_text &t, int p) {
  const char *s = t.s;
  for (int e; (e = js_name(t, p)) >= 0 && in(std::string_view(s + p, e - p), JS_PREFIX_WORDS) &&
              js_space(static_cast<unsigned char>(s[e]));) {
    p = js_skip(t, e);
    if (p < 0) return -1;
  }
  int q;
  bool member = false;
  std::string_view first, last;
  if (p < t.end && s[p] == '(') {
    q = js_group(t, p);
    if (q < 0 ||
        std::none_of(s + p, s + q, [](char c) { return js_ident_start(static_cast<unsigned char>(c)); }))
      return -1;
  } else {
    q = js_name(t, p);
    if (q < 0) return -1;
    first = last = std::string_view(s + p, q - p);
    while (q < t.end) {
      if (s[q] == '.' || (s[q] == '?' && q + 1 < t.end && s[q + 1] == '.')) {
        const int a = q + (s[q] == '.' ? 1 : 2);
        q = js_name(t, a);
        if (q < 0) return -1;
        last = std::string_view(s + a, q - a);
      } else if (s[q] == '[') {
        q = js_group(t, q);
        if (q < 0) return -1;
        last = {};
      } else {
        break;
      }
      member = true;
    }
  }
  if (q >= t.end) return -1;
  // A member chain may be called after spaces; a lone word not (shoe (s)).
  int r = member ? js_skip(t, q) : q;
  if (r < 0 || r >= t.end) return -1;
  if (s[r] == '(' || s[r] == '`') {
    for (int calls = 0; calls < JS_CALLS && r < t.end && (s[r] == '(' || s[r] == '`'); calls++) {
      r = s[r] == '(' ? js_group(t, r) : js_string(t, r);
      if (r < 0) return -1;
    }
    // Calls that reach the end of text still in progress may go on with
    // one that never closes: not judged yet.
    if (r >= t.end && !t.real_end) return -1;
    return r;
  }
  if (s[r] == '=' && in(last, JS_SINKS)) return r + 1 < t.end && s[r + 1] != '=' ? r : -1;
  if (first == "document" && last == "cookie") return q;
  return -1;
}

// A break-out read from p, just after the quote or element it leaves.
bool js_breakout(const js_text &t, int p, bool need_operator) {
  bool operators = false;
  for (;;) {
    p = js_skip(t, p);
    if (p < 0 || p >= t.end) return false;
    const char c = t.s[p];
    if (c == '/' && p + 1 < t.end && t.s[p + 1] == '/') return false;  // the rest is a comment
    if (!one_of(JS_OPERATORS, c)) break;
    operators = true;
    p++;
  }
  if (need_operator && !operators) return false;
  int e = js_code(t, p);
  if (e < 0) return false;
  e = js_skip(t, e);
  if (e < 0) return false;
  if (e >= t.end) return t.real_end;
  return one_of(JS_AFTER_CALL, t.s[e]);
}

// Schemes whose URL is run as script, as 5-bit letter codes: the reader
// keeps the last letters it saw packed the same way.
constexpr int LETTER_BITS = 5;
constexpr uint64_t HISTORY_MASK = (uint64_t{1} << 60) - 1;  // twelve letters
struct packed_scheme {
  uint64_t code;
  uint64_t mask;
};
constexpr packed_scheme pack(std::string_view name) {
  uint64_t code = 0;
  for (char c : name) code = code << LETTER_BITS | static_cast<uint64_t>(c - 'a' + 1);
  return {code, (uint64_t{1} << (LETTER_BITS * name.size())) - 1};
}
constexpr packed_scheme JS_SCHEMES[] = {pack("javascript"), pack("livescript"), pack("vbscript")};

// What follows a script scheme, read as the browser runs the URL (tabs and
// newlines dropped, %XX decoded): code when it is a comment (only code puts
// one there) or a call, an assignment, with unary signs before it.
// JavaScript: The Good Parts passes.
bool js_after_scheme(value_reader rd, bool more_follows) {
  char buf[JS_REACH];
  int len = 0;
  bool real_end = false;
  while (len < JS_REACH) {
    const long c = rd.next();
    if (more_follows && rd.cut) break;
    if (c < 0) {
      real_end = !more_follows;
      break;
    }
    if (c == '\t' || c == '\n' || c == '\r') continue;
    buf[len++] = static_cast<char>(c < 0x100 ? c : 0x80);
  }
  int w = 0;
  for (int i = 0; i < len; i++) {
    if (buf[i] == '%' && i + 2 >= len && !real_end) break;  // an escape may be cut
    if (buf[i] == '%' && i + 2 < len && hex_digit(buf[i + 1]) && hex_digit(buf[i + 2])) {
      buf[w++] = static_cast<char>(hex_value(buf[i + 1]) * 16 + hex_value(buf[i + 2]));
      i += 2;
    } else {
      buf[w++] = buf[i];
    }
  }
  const js_text t{buf, w, real_end};
  int p = js_skip(t, 0);
  if (p < 0 || p + 1 >= w) return false;
  if (buf[p] == '/' && buf[p + 1] == '/') return true;
  while (p >= 0 && p < w && one_of(JS_UNARY, buf[p])) p = js_skip(t, p + 1);
  return p >= 0 && js_code(t, p) >= 0;
}

// A script scheme anywhere in the text, its letters read with character
// references decoded and spaces and controls dropped, followed by code.
bool js_scheme(std::string_view text, bool more_follows) {
  value_reader rd{text.data(), text.data() + text.size()};
  uint64_t history = 0;
  for (;;) {
    const long c = rd.next();
    if (c < 0 || (more_follows && rd.cut)) return false;
    if (scheme_noise(c)) continue;
    if (c < 0x80 && letter(static_cast<unsigned char>(c))) {
      history =
          (history << LETTER_BITS | static_cast<uint64_t>(lower(static_cast<unsigned char>(c)) - 'a' + 1)) &
          HISTORY_MASK;
      continue;
    }
    if (c == ':' &&
        std::any_of(std::begin(JS_SCHEMES), std::end(JS_SCHEMES),
                    [&](const packed_scheme &k) { return (history & k.mask) == k.code; }) &&
        js_after_scheme(rd, more_follows))
      return true;
    history = 0;
  }
}

// The look-alikes of markup signs below are all led by this byte.
constexpr unsigned char FOLD_LEAD = 0xef;
// UTF-7 writes markup as base64 of UTF-16 between '+' and '-': +ADw- is
// '<'. Every ASCII character starts with a 0 sextet, 'A'.
constexpr unsigned char UTF7_SHIFT = '+';

// What one pass over the text tells the readings that only some texts
// need: whether any byte could decode to something else (a '&' not before a
// space, a 0xEF lead, a UTF-7 shift before 'A', a "<!" that may open
// a CDATA section), whether a style carrier could be written (an at-rule,
// an escape, or url( or expression( as they stand), and whether a template
// expression opens. The
// flags are words: bools, stored a byte each and read back as one word,
// stalled the return.
struct text_signs {
  unsigned decode = 0;
  unsigned at_or_escape = 0;
  unsigned style_call = 0;
  unsigned braces = 0;
};

// Whether the '(' at p follows url or (express)ion, spaces between.
bool style_call_at(const char *s, size_t p) {
  size_t b = p;
  while (b > 0 && html_space(static_cast<unsigned char>(s[b - 1]))) b--;
  constexpr size_t LAST = 3;
  if (b < LAST) return false;
  char w[LAST];
  for (size_t i = 0; i < LAST; i++) w[i] = static_cast<char>(lower(static_cast<unsigned char>(s[b - LAST + i])));
  const std::string_view last(w, LAST);
  return last == "url" || last == "ion";
}

// The signs of bytes from `from` one at a time: texts shorter than a
// vector, or a build without one.
void add_signs(text_signs &g, std::string_view text, size_t from) {
  const char *s = text.data();
  const size_t n = text.size();
  for (size_t i = from; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char d = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
    g.decode |= c == FOLD_LEAD || (c == '&' && d != ' ') || (c == UTF7_SHIFT && d == 'A') || (c == '<' && d == '!');
    g.braces |= c == '{' && d == '{';
    g.at_or_escape |= c == '@' || c == '\\';
    g.style_call |= c == '(' && style_call_at(s, i);
  }
}

// The bytes the readers start at, found in one pass over the text instead
// of one memchr per byte kind: over short prose the calls cost more than
// the scan. Where each break-out may start is judged as it is found, and
// the places the HTML readings begin at are noted for them.
struct scan_result {
  bool js = false;       // a break-out or a script URL followed by code
  int first_dq = -1;     // first '"'
  int first_sq = -1;     // first '\''
  int last_markup = -1;  // last '<' or '='
};

constexpr byte_set JS_START = make_set("'\"`$<&:");

// The signs are written to `signs`, complete unless a break-out was found.
scan_result scan(std::string_view text, bool more_follows, text_signs &signs) {
  signs = {};
  const char *s = text.data();
  const int n = static_cast<int>(text.size());
  scan_result r;
  bool colon = false;
  auto breakout = [&](int from, bool need_operator) {
    const bool reach_all = n - from <= JS_REACH;
    const js_text t{s, reach_all ? n : from + JS_REACH, reach_all && !more_follows};
    return js_breakout(t, from, need_operator);
  };
  constexpr std::string_view SCRIPT_END = "</script";
  // Each place a break-out may start is read on its own, and any one refuses.
  auto judge = [&](int p) {
    const char c = s[p];
    switch (c) {
      case '\'':
      case '"':
      case '`':
        return breakout(p + 1, true);
      case '$':
        // A template's placeholder is code already: no operator needed.
        return p + 1 < n && s[p + 1] == '{' && breakout(p + 2, false);
      case '<': {
        if (n - p <= static_cast<int>(SCRIPT_END.size()) ||
            !std::equal(SCRIPT_END.begin(), SCRIPT_END.end(), s + p, [](char a, char b) {
              return a == static_cast<char>(lower(static_cast<unsigned char>(b)));
            }))
          return false;
        const char *gt = static_cast<const char *>(memchr(s + p, '>', n - p));
        return gt && breakout(static_cast<int>(gt - s) + 1, true);
      }
      case '&':
        // A scheme needs a colon, written out or as a reference (&#58;, &colon;).
        colon = colon || (p + 1 < n && (s[p + 1] == '#' || (s[p + 1] | 0x20) == 'c'));
        return false;
      default:
        colon = true;
        return false;
    }
  };
  auto note = [&](int p) {
    const char c = s[p];
    if (c == '"' && r.first_dq < 0) r.first_dq = p;
    if (c == '\'' && r.first_sq < 0) r.first_sq = p;
    if (c == '<' || c == '=') r.last_markup = p;
  };
  int p = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, each with the byte after it: a '$' counts only
  // before '{', a '<' only before '/', and '&' or ':' only note that a
  // scheme may be written, so prose rarely stops the scan.
  constexpr int LANES = 16;
  const auto same = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  // The signs, gathered over all chunks (the last one overlaps, which
  // changes no sign).
  __m128i decodes = _mm_setzero_si128(), at_or_escape = decodes, braces = decodes;
  // Where a break-out may start in one chunk; the rest is noted in r.
  auto chunk = [&](int at, __m128i v, __m128i after, unsigned keep) __attribute__((always_inline)) {
    const __m128i lt = same(v, '<');
    const __m128i amp = same(v, '&');
    decodes = _mm_or_si128(
        decodes, _mm_or_si128(_mm_or_si128(same(v, static_cast<char>(FOLD_LEAD)), _mm_andnot_si128(same(after, ' '), amp)),
                              _mm_or_si128(_mm_and_si128(same(v, static_cast<char>(UTF7_SHIFT)), same(after, 'A')),
                                           _mm_and_si128(lt, same(after, '!')))));
    braces = _mm_or_si128(braces, _mm_and_si128(same(v, '{'), same(after, '{')));
    at_or_escape = _mm_or_si128(at_or_escape, _mm_or_si128(same(v, '@'), same(v, '\\')));
    for (unsigned calls = bits(same(v, '(')); calls; calls &= calls - 1)
      signs.style_call |= style_call_at(s, static_cast<size_t>(at + __builtin_ctz(calls)));
    // Most chunks of prose hold none of these bytes at all.
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(same(v, '"'), same(v, '\'')), _mm_or_si128(lt, same(v, '='))),
        _mm_or_si128(_mm_or_si128(same(v, '`'), same(v, '$')), _mm_or_si128(amp, same(v, ':'))));
    if (!(bits(any) & keep)) return 0u;
    const unsigned dq = bits(same(v, '"')) & keep;
    const unsigned sq = bits(same(v, '\'')) & keep;
    if (dq && r.first_dq < 0) r.first_dq = at + __builtin_ctz(dq);
    if (sq && r.first_sq < 0) r.first_sq = at + __builtin_ctz(sq);
    if (const unsigned markup = bits(_mm_or_si128(lt, same(v, '='))) & keep)
      r.last_markup = at + 31 - __builtin_clz(markup);
    const __m128i reference = _mm_and_si128(
        amp, _mm_or_si128(same(after, '#'), same(_mm_or_si128(after, _mm_set1_epi8(0x20)), 'c')));
    if (bits(_mm_or_si128(same(v, ':'), reference)) & keep) colon = true;
    return dq | sq |
           (bits(_mm_or_si128(same(v, '`'), _mm_or_si128(_mm_and_si128(same(v, '$'), same(after, '{')),
                                                         _mm_and_si128(lt, same(after, '/'))))) &
            keep);
  };
  auto judge_all = [&](int at, unsigned starts) {
    for (; starts; starts &= starts - 1)
      if (judge(at + __builtin_ctz(starts))) return true;
    return false;
  };
  if (n >= LANES) {
    for (; p + LANES < n; p += LANES) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + p));
      const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + p + 1));
      if (const unsigned starts = chunk(p, v, after, 0xffff); starts && judge_all(p, starts)) {
        r.js = true;
        return r;
      }
    }
    // The last sixteen bytes, those already read masked off; nothing
    // follows the last one.
    const int at = n - LANES;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
    if (const unsigned starts = chunk(at, v, _mm_srli_si128(v, 1), 0xffffu << (p - at) & 0xffff);
        starts && judge_all(at, starts)) {
      r.js = true;
      return r;
    }
    p = n;
    signs.decode = bits(decodes);
    signs.at_or_escape = bits(at_or_escape);
    signs.braces = bits(braces);
  }
#endif
  add_signs(signs, text, static_cast<size_t>(p));
  for (; p < n; p++) {
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (!JS_START.has[c] && c != '=') continue;
    note(p);
    if (JS_START.has[c] && judge(p)) {
      r.js = true;
      return r;
    }
  }
  r.js = colon && js_scheme(text, more_follows);
  return r;
}

// Nothing runs script without a tag ('<') or an attribute value ('='), so a
// reading with neither from its start passes.
bool read_as(std::string_view text, html_context context, bool more_follows, const scan_result &found) {
  html_reader h{text.data(), static_cast<int>(text.size()), more_follows};
  int p = 0;
  if (context == html_context::double_quoted || context == html_context::single_quoted) {
    const int close = context == html_context::double_quoted ? found.first_dq : found.first_sq;
    if (close < 0) return false;
    p = close + 1;
  } else if (context == html_context::unquoted) {
    while (p < h.n && !html_space(static_cast<unsigned char>(h.s[p])) && h.s[p] != '>') p++;
    if (p >= h.n) return false;
  }
  if (found.last_markup < p) return false;
  if (context != html_context::text) p = read_attributes(h, p, tag_kind::other);
  if (!h.attack && !h.stopped) read_text(h, p);
  return h.attack;
}

// The second reading: what a later layer makes of the text. A page that
// writes a value into markup after decoding its character references, a
// back end that normalises Unicode compatibility forms (a full-width ＜
// becomes <) or a page served as UTF-7 all turn look-alikes into markup,
// so the text is read again decoded, and an attack in either refuses.

// The look-alikes that compatibility normalisation (NFKC) folds to a sign
// of markup: full-width and small forms, all three bytes led by 0xEF. The
// single angle quotes U+2039 and U+203A and the CJK brackets fold to
// nothing.
struct folded_sign {
  char32_t from;
  char to;
};
constexpr folded_sign FOLDED[] = {
    {0xfe64, '<'}, {0xfe65, '>'}, {0xfe66, '='}, {0xff02, '"'},
    {0xff07, '\''}, {0xff1c, '<'}, {0xff1d, '='}, {0xff1e, '>'},
};

char32_t fold(char32_t c) {
  for (const folded_sign &f : FOLDED)
    if (f.from == c) return static_cast<unsigned char>(f.to);
  return c;
}

constexpr int BASE64_BITS = 6;
constexpr int UTF16_BITS = 16;
constexpr uint32_t UTF16_MASK = 0xffff;
int base64_value(unsigned char c) {
  constexpr int LETTERS = 26, DIGITS = 10;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + LETTERS;
  if (c >= '0' && c <= '9') return c - '0' + 2 * LETTERS;
  if (c == '+') return 2 * LETTERS + DIGITS;
  if (c == '/') return 2 * LETTERS + DIGITS + 1;
  return -1;
}

// The decoded text is never longer than the text: a reference or a UTF-7
// run is longer than what it writes, and a folded sign is three bytes made
// one. Longer texts are decoded a window at a time, each window starting
// an overlap before the previous one ended so that what spans the seam is
// read whole in one of them.
constexpr size_t DECODE_WINDOW = 8192;
constexpr size_t DECODE_OVERLAP = 2048;
constexpr size_t UTF8_MAX = 4;
constexpr std::string_view CDATA_OPEN = "<![CDATA[";
constexpr std::string_view CDATA_CLOSE = "]]>";

size_t put_utf8(char *out, char32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | c >> 12);
    out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | c >> 18);
  out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3f));
  out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

struct decoded_window {
  size_t len = 0;
  size_t resume = 0;    // where the next window starts in the text
  bool last = false;    // the text's end was reached (or a cut short of it)
  bool changed = false;  // something was decoded or folded
};

// Decodes text from `from` into out (DECODE_WINDOW bytes). With more to
// follow, a reference, a folded sign or a UTF-7 unit cut at the end is left
// out: what follows decides what it becomes.
decoded_window decode_window(std::string_view text, size_t from, bool more_follows, char *out) {
  decoded_window w;
  const char *s = text.data();
  const char *end = s + text.size();
  const char *p = s + from;
  w.resume = text.size();
  bool cdata = false;  // inside a CDATA section: its end is taken out too
  while (p < end) {
    if (w.len + UTF8_MAX > DECODE_WINDOW) return w;
    if (w.len >= DECODE_WINDOW - DECODE_OVERLAP && w.resume == text.size())
      w.resume = static_cast<size_t>(p - s);
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '&') {
      value_reader rd{p, end};
      const long v = rd.next();
      if (more_follows && rd.cut) break;
      if (rd.p - p > 1) w.changed = true;
      p = rd.p;
      w.len += put_utf8(out + w.len, fold(v == 0 ? REPLACEMENT : static_cast<char32_t>(v)));
      continue;
    }
    if (c == FOLD_LEAD) {
      if (end - p < 3) {
        if (more_follows) break;
      } else {
        const char32_t cp = static_cast<char32_t>((c & 0x0f) << 12 | (p[1] & 0x3f) << 6 | (p[2] & 0x3f));
        const char32_t f = (static_cast<unsigned char>(p[1]) & 0xc0) == 0x80 &&
                                   (static_cast<unsigned char>(p[2]) & 0xc0) == 0x80
                               ? fold(cp)
                               : cp;
        if (f != cp) {
          out[w.len++] = static_cast<char>(f);
          w.changed = true;
          p += 3;
          continue;
        }
      }
    }
    // An XML parser joins what CDATA sections hold to the text around them:
    // <![CDATA[<]]>script is <script.
    if (c == '<' || (c == ']' && cdata)) {
      const std::string_view mark = c == '<' ? CDATA_OPEN : CDATA_CLOSE;
      const size_t left = static_cast<size_t>(end - p);
      if (std::string_view(p, std::min(left, mark.size())) == mark.substr(0, std::min(left, mark.size()))) {
        if (left < mark.size()) {
          if (more_follows) break;
        } else {
          cdata = c == '<';
          w.changed = true;
          p += mark.size();
          continue;
        }
      }
    }
    if (c == UTF7_SHIFT && p + 1 >= end && more_follows) break;  // a run may start
    if (c == UTF7_SHIFT && p + 1 < end && base64_value(static_cast<unsigned char>(p[1])) >= 0) {
      // UTF-16 units from the sextets, up to the first byte outside base64
      // ('-' ends the run and is dropped).
      const char *q = p + 1;
      uint32_t bits = 0;
      int nbits = 0;
      size_t written = 0;
      for (int b; q < end && (b = base64_value(static_cast<unsigned char>(*q))) >= 0; q++) {
        // Fewer than a unit and a sextet of bits are ever pending.
        bits = (bits << BASE64_BITS | static_cast<uint32_t>(b)) & ((uint32_t{1} << (UTF16_BITS + BASE64_BITS)) - 1);
        nbits += BASE64_BITS;
        if (nbits >= UTF16_BITS) {
          nbits -= UTF16_BITS;
          const char32_t unit = bits >> nbits & UTF16_MASK;
          if (w.len + UTF8_MAX > DECODE_WINDOW) {
            // The window is full inside the run: the next one starts at
            // the run, or where this stopped when the run fills it all.
            w.changed = w.changed || written > 0;
            if (w.resume == text.size()) w.resume = static_cast<size_t>((p > s + from ? p : q) - s);
            return w;
          }
          w.len += put_utf8(out + w.len, unit == 0 ? REPLACEMENT : fold(unit));
          written++;
        }
      }
      if (written > 0) w.changed = true;
      if (q >= end && more_follows) break;
      if (q < end && *q == '-') q++;
      p = q;
      continue;
    }
    out[w.len++] = static_cast<char>(c);
    p++;
  }
  w.last = true;
  w.resume = text.size();
  return w;
}

// A client-side template ({{...}}) evaluates what it holds. Its sandbox
// keeps out the page's globals, but any value's constructor's constructor
// is Function, which makes code of a string: a template expression that
// names constructor and calls something is refused, {{ user.name }} passes.
bool template_reaches_constructor(std::string_view text) {
  constexpr std::string_view OPEN = "{{", CLOSE = "}}", CONSTRUCTOR = "constructor";
  for (size_t p = text.find(OPEN); p != std::string_view::npos; p = text.find(OPEN, p)) {
    const size_t close = text.find(CLOSE, p + OPEN.size());
    const std::string_view inside =
        text.substr(p + OPEN.size(), close == std::string_view::npos ? std::string_view::npos : close - p - OPEN.size());
    const size_t last_call = inside.rfind('(');
    for (size_t c = inside.find(CONSTRUCTOR); c != std::string_view::npos && last_call != std::string_view::npos;
         c = inside.find(CONSTRUCTOR, c + 1)) {
      const size_t after = c + CONSTRUCTOR.size();
      if ((c > 0 && js_ident(static_cast<unsigned char>(inside[c - 1]))) ||
          (after < inside.size() && js_ident(static_cast<unsigned char>(inside[after]))))
        continue;
      if (last_call > after) return true;
    }
    if (close == std::string_view::npos) return false;
    p = close + CLOSE.size();
  }
  return false;
}

// The text as it stands: the break-outs and script URLs, the four HTML
// readings, the text as the rest of a style sheet or declaration, and
// template expressions.
bool read_all(std::string_view text, bool more_follows, text_signs &signs) {
  const scan_result found = scan(text, more_follows, signs);
  if (found.js) return true;
  const int n = static_cast<int>(text.size());
  const int settled = more_follows ? n - STYLE_UNSETTLED : n;
  if (settled > 0 && (signs.at_or_escape || signs.style_call) &&
      dangerous_style(text.data(), text.data() + settled, false, FREE_STYLE_DANGERS))
    return true;
  if (signs.braces && template_reaches_constructor(text)) return true;
  for (const html_context c :
       {html_context::text, html_context::double_quoted, html_context::single_quoted, html_context::unquoted})
    if (read_as(text, c, more_follows, found)) return true;
  return false;
}

}  // namespace

detect_result detect_html(std::string_view text, bool more_follows) {
  text_signs signs;
  if (read_all(text, more_follows, signs)) return detect_result::attack;
  if (!signs.decode) return detect_result::pass;
  char out[DECODE_WINDOW];
  for (size_t from = 0;;) {
    const decoded_window w = decode_window(text, from, more_follows, out);
    const std::string_view decoded(out, w.len);
    // A window cut short by its size has more after it.
    if (w.changed && read_all(decoded, more_follows || !w.last, signs)) return detect_result::attack;
    if (w.last) return detect_result::pass;
    from = w.resume;
  }
}
