// The reader of multipart/form-data bodies, strict where a lenient reader
// behind us could see other parts than we do:
//   - The boundary is the Content-Type's `boundary` parameter: once, 1 to
//     FILTER_MULTIPART_BOUNDARY_MAX boundary characters, not ending in a
//     space; a token or a quoted string.
//   - The body starts with "--" boundary (no preamble); a delimiter is
//     followed by CRLF (no transport padding), the close delimiter by
//     nothing or CRLFs only (no other epilogue). "--" boundary after a LF
//     without its CR, or a delimiter followed by anything else, is refused.
//   - Part headers end in CRLF, no line over HEADER_LINE_MAX, no folding,
//     no control bytes. Content-Disposition once, of type form-data, with a
//     `name`; `name` and `filename` each once; no extended (`*`)
//     parameters; no space around '='; a quoted value may not hold a
//     backslash before a quote (readers end it at different places).
//     Content-Transfer-Encoding, if any, is an identity one.
// Any of these refuses the body as malformed. A form with no parts (the
// close delimiter alone, as browsers send one) is read. The body must end
// with its close delimiter, unless the check stopped at the examined limit:
// then the rest was not examined and what came is judged as it is.
// A part is a file when its filename is not empty; a file's content is not
// examined. With the patterns each part gives its texts in the order they
// come, joined by '=' and ended by '&': `name=value&` for a field,
// `name=filename&` for a file. With the tokens the name, the filename and
// the value are each one text.

#include <strings.h>

#include <cstring>
#include <string_view>

#include "base/buffer.h"
#include "filter/formreader.h"
#include "http/http.h"

namespace {

// Longest part header line, its CRLF not counted.
constexpr int HEADER_LINE_MAX = 4096;
static_assert(HEADER_LINE_MAX < UINT16_MAX);

// filter_multipart.state. The header line states run from LINE_START to
// QUOTED_ESCAPE, in that order.
enum : uint8_t {
  NEW,             // the boundary is taken at the first data
  FIRST_BOUNDARY,  // "--" boundary, as the body's first bytes
  AFTER_BOUNDARY,  // CR, or "--" for the close delimiter
  CLOSE_DASH,
  BOUNDARY_LF,
  LINE_START,  // a header line, or CR for the headers' end
  HEADERS_LF,
  HEADER_NAME,
  HEADER_SKIP,  // the value of a header not read
  LINE_LF,
  WORD_LEAD,  // before the disposition type or the transfer encoding
  WORD,
  WORD_TRAIL,   // after the transfer encoding
  PARAMS_NEXT,  // after a value: ';', or the line's end
  PARAM_LEAD,
  PARAM_NAME,
  VALUE_START,
  TOKEN,
  QUOTED,
  QUOTED_ESCAPE,  // a quoted value right after a backslash
  BODY,
  EPILOGUE,
  EPILOGUE_LF,
};

// filter_multipart.part
constexpr uint8_t SEEN_DISPOSITION = 1;
constexpr uint8_t SEEN_ENCODING = 2;
constexpr uint8_t SEEN_NAME = 4;
constexpr uint8_t SEEN_FILENAME = 8;
constexpr uint8_t SEEN_BOUNDARY = 16;
constexpr uint8_t PART_FILE = 32;  // a filename with at least one byte
constexpr uint8_t PART_TEXT = 64;  // the patterns: a text of the part written

// filter_multipart.header
enum : uint8_t { REQUEST_CONTENT_TYPE, DISPOSITION, ENCODING };
// filter_multipart.param
enum : uint8_t { PARAM_OTHER, PARAM_NAME_VALUE, PARAM_FILENAME, PARAM_BOUNDARY };

constexpr char DASHES[] = "\r\n--";
constexpr int DASHES_LEN = 4;
constexpr int CRLF_LEN = 2;

bool malformed(formpost_feed &f) {
  f.malformed = true;
  return false;
}

bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_bchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && strchr("'()+_,-./:=? ", c) != nullptr);
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_control(unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7f; }

bool word_is(const filter_multipart &m, const char *what) {
  return m.word_len == strlen(what) && strncasecmp(m.word, what, m.word_len) == 0;
}

// A word longer than the buffer keeps a length no known word has.
void word_add(filter_multipart &m, char c) {
  if (m.word_len < FILTER_MULTIPART_WORD_MAX) m.word[m.word_len] = c;
  if (m.word_len <= FILTER_MULTIPART_WORD_MAX) m.word_len++;
}

// Copies text into the window; false when the checks refused a full one.
bool put(formpost_feed &f, const char *s, int n) {
  while (n > 0) {
    const int room = formcheck_room(f);
    if (room < 0) return false;
    buffer *w = f.fp->window;
    const int k = n < room ? n : room;
    memcpy(w->buf + w->size, s, k);
    w->size += k;
    if (w->size < w->capacity) w->buf[w->size] = 0;
    s += k;
    n -= k;
  }
  return true;
}

bool text_start(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  if (f.fp->checks == filter_formchecks::tokens) return true;
  const bool joined = m.part & PART_TEXT;
  m.part |= PART_TEXT;
  return !joined || put(f, "=", 1);
}

// A filename or a field's value has ended.
bool text_end(formpost_feed &f) {
  if (f.fp->checks == filter_formchecks::tokens) return tokenfields_field_end(f);
  patternwindow_value_end(f);
  return true;
}

bool value_byte(formpost_feed &f, char c) {
  filter_multipart &m = f.fp->multipart;
  switch (m.param) {
    case PARAM_FILENAME:
      m.part |= PART_FILE;
      [[fallthrough]];
    case PARAM_NAME_VALUE:
      return put(f, &c, 1);
    case PARAM_BOUNDARY:
      if (m.delimiter_len == FILTER_MULTIPART_DELIMITER_MAX || !is_bchar(static_cast<unsigned char>(c)))
        return malformed(f);
      m.delimiter[m.delimiter_len++] = c;
      return true;
  }
  return true;
}

// For the patterns a filename is exempt as its field's value is, once the
// name has come before it.
bool value_start(formpost_feed &f) {
  const uint8_t p = f.fp->multipart.param;
  if (p != PARAM_NAME_VALUE && p != PARAM_FILENAME) return true;
  if (!text_start(f)) return false;
  if (f.fp->checks == filter_formchecks::tokens) return true;
  if (p == PARAM_FILENAME) return patternwindow_value_start(f);
  patternwindow_name_start(f);
  return true;
}

bool value_end(formpost_feed &f) {
  const uint8_t p = f.fp->multipart.param;
  if (p == PARAM_NAME_VALUE && f.fp->checks == filter_formchecks::tokens) return tokenfields_name_end(f);
  if (p == PARAM_NAME_VALUE) patternwindow_name_end(f);
  return p != PARAM_FILENAME || text_end(f);
}

// The header and parameter names read, each allowed once: where it is
// read (a header: the part's headers), what it is then, its SEEN_ bit.
struct known_name {
  uint8_t where;
  const char *word;
  uint8_t what;
  uint8_t seen;
};
constexpr uint8_t IN_PART_HEADERS = 0xff;
constexpr known_name KNOWN_NAMES[] = {
    {IN_PART_HEADERS, "content-disposition", DISPOSITION, SEEN_DISPOSITION},
    {IN_PART_HEADERS, "content-transfer-encoding", ENCODING, SEEN_ENCODING},
    {DISPOSITION, "name", PARAM_NAME_VALUE, SEEN_NAME},
    {DISPOSITION, "filename", PARAM_FILENAME, SEEN_FILENAME},
    {REQUEST_CONTENT_TYPE, "boundary", PARAM_BOUNDARY, SEEN_BOUNDARY},
};

// The known name the word is, read in `where`; null for another. False in
// *ok when it came before.
const known_name *name_of_word(formpost_feed &f, uint8_t where, bool *ok) {
  filter_multipart &m = f.fp->multipart;
  *ok = true;
  for (const known_name &k : KNOWN_NAMES) {
    if (k.where != where || !word_is(m, k.word)) continue;
    *ok = !(m.part & k.seen) || malformed(f);
    m.part |= k.seen;
    return &k;
  }
  return nullptr;
}

bool param_named(formpost_feed &f) {
  bool ok;
  const known_name *k = name_of_word(f, f.fp->multipart.header, &ok);
  f.fp->multipart.param = k ? k->what : static_cast<uint8_t>(PARAM_OTHER);
  return ok;
}

// The disposition type or the transfer encoding has ended.
bool word_ended(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  if (m.header == DISPOSITION) {
    m.state = PARAMS_NEXT;
    return word_is(m, "form-data") || malformed(f);
  }
  m.state = WORD_TRAIL;
  return word_is(m, "7bit") || word_is(m, "8bit") || word_is(m, "binary") || malformed(f);
}

// The header whose name is the word.
bool header_named(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  bool ok;
  const known_name *k = name_of_word(f, IN_PART_HEADERS, &ok);
  if (!k) {
    m.state = HEADER_SKIP;
    return true;
  }
  m.header = k->what;
  m.word_len = 0;
  m.state = WORD_LEAD;
  return ok;
}

// The headers have ended: a field's value begins.
bool body_start(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  if (!(m.part & SEEN_DISPOSITION) || !(m.part & SEEN_NAME)) return malformed(f);
  m.state = BODY;
  m.matched = 0;
  m.bare = 0;
  if (m.part & PART_FILE) return true;
  return text_start(f) && (f.fp->checks == filter_formchecks::tokens || patternwindow_value_start(f));
}

// One byte outside a part's body; false when refused.
bool step(formpost_feed &f, char c) {
  filter_multipart &m = f.fp->multipart;
  const auto u = static_cast<unsigned char>(c);
  if (m.state >= LINE_START && m.state <= QUOTED_ESCAPE && ++m.line_len > HEADER_LINE_MAX) return malformed(f);
  for (;;) {
    switch (m.state) {
      case FIRST_BOUNDARY:
        if (c != m.delimiter[m.matched]) return malformed(f);
        if (++m.matched == m.delimiter_len) m.state = AFTER_BOUNDARY;
        return true;
      case AFTER_BOUNDARY:
        if (c == '-') m.state = CLOSE_DASH;
        else if (c == '\r') m.state = BOUNDARY_LF;
        else return malformed(f);
        return true;
      case CLOSE_DASH:
        if (c != '-') return malformed(f);
        m.state = EPILOGUE;
        return true;
      case BOUNDARY_LF:
        if (c != '\n') return malformed(f);
        m.part = 0;
        m.line_len = 0;
        m.state = LINE_START;
        tokenfields_field_done(f.fp);
        return true;
      case LINE_START:
        if (c == '\r') {
          m.state = HEADERS_LF;
          return true;
        }
        if (!is_tchar(u)) return malformed(f);
        m.word_len = 0;
        m.state = HEADER_NAME;
        continue;
      case HEADERS_LF:
        return c == '\n' ? body_start(f) : malformed(f);
      case HEADER_NAME:
        if (c == ':') return header_named(f);
        if (!is_tchar(u)) return malformed(f);
        word_add(m, c);
        return true;
      case HEADER_SKIP:
        if (c == '\r') m.state = LINE_LF;
        else if (is_control(u)) return malformed(f);
        return true;
      case LINE_LF:
        if (c != '\n') return malformed(f);
        m.line_len = 0;
        m.state = LINE_START;
        return true;
      case WORD_LEAD:
        if (is_ows(c)) return true;
        if (!is_tchar(u)) return malformed(f);
        m.state = WORD;
        continue;
      case WORD:
        if (!is_tchar(u)) {
          if (!word_ended(f)) return false;
          continue;
        }
        word_add(m, c);
        return true;
      case WORD_TRAIL:
        if (c == '\r') m.state = LINE_LF;
        else if (!is_ows(c)) return malformed(f);
        return true;
      case PARAMS_NEXT:
        if (c == ';') m.state = PARAM_LEAD;
        else if (c == '\r') m.state = LINE_LF;
        else if (!is_ows(c)) return malformed(f);
        return true;
      case PARAM_LEAD:
        if (is_ows(c)) return true;
        if (!is_tchar(u) || c == '*') return malformed(f);
        m.word_len = 0;
        m.state = PARAM_NAME;
        continue;
      case PARAM_NAME:
        if (c == '=') {
          m.state = VALUE_START;
          return param_named(f);
        }
        if (!is_tchar(u) || c == '*') return malformed(f);
        word_add(m, c);
        return true;
      case VALUE_START:
        if (c == '"') {
          m.state = QUOTED;
          return value_start(f);
        }
        if (!is_tchar(u)) return malformed(f);
        m.state = TOKEN;
        if (!value_start(f)) return false;
        continue;
      case TOKEN:
        if (!is_tchar(u)) {
          m.state = PARAMS_NEXT;
          if (!value_end(f)) return false;
          continue;
        }
        return value_byte(f, c);
      case QUOTED_ESCAPE:
        if (c == '"') return malformed(f);
        m.state = QUOTED;
        continue;
      case QUOTED:
        if (c == '"') {
          m.state = PARAMS_NEXT;
          return value_end(f);
        }
        if (is_control(u)) return malformed(f);
        if (c == '\\') m.state = QUOTED_ESCAPE;
        return value_byte(f, c);
      case EPILOGUE:
        if (c != '\r') return malformed(f);
        m.state = EPILOGUE_LF;
        return true;
      case EPILOGUE_LF:
        if (c != '\n') return malformed(f);
        m.state = EPILOGUE;
        return true;
      default:  // NEW and BODY are not read here
        return malformed(f);
    }
  }
}

// The boundary from the request's Content-Type, read with the parameter
// grammar of the part headers.
bool take_boundary(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  const std::string_view type = http_getheader(f.r->headers, f.r->num_headers, HEADER_CONTENT_TYPE);
  const size_t params = type.find(';');
  if (params == std::string_view::npos) return malformed(f);
  memcpy(m.delimiter, DASHES, DASHES_LEN);
  m.delimiter_len = DASHES_LEN;
  m.header = REQUEST_CONTENT_TYPE;
  m.state = PARAMS_NEXT;
  for (size_t i = params; i < type.size(); i++)
    if (!step(f, type[i])) return false;
  if (!step(f, '\r') || m.state != LINE_LF || !(m.part & SEEN_BOUNDARY) || m.delimiter_len == DASHES_LEN ||
      m.delimiter[m.delimiter_len - 1] == ' ')
    return malformed(f);
  m.part = 0;
  m.matched = CRLF_LEN;  // the first delimiter has no CRLF before it
  m.state = FIRST_BOUNDARY;
  return true;
}

// The delimiter bytes held back turned out to be content.
bool flush_held(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  const int from = m.bare ? 1 : 0;
  const bool value = !(m.part & PART_FILE);
  const int held = m.matched - from;
  m.matched = 0;
  m.bare = 0;
  return !value || held <= 0 || put(f, m.delimiter + from, held);
}

// A part's body up to its delimiter, or as much of it as the data holds;
// the bytes used, or -1 when refused. A field's bytes go to the window as
// runs, all but a delimiter match in progress, which is held back. The
// delimiter has no CR or LF past its first two bytes, so a mismatch can
// only restart a match at the byte that broke it.
int body_run(formpost_feed &f, const char *s, int n) {
  filter_multipart &m = f.fp->multipart;
  int i = 0;
  if (m.matched == 0) {
    while (i < n && s[i] != '\r' && s[i] != '\n') i++;
    if (!(m.part & PART_FILE) && !put(f, s, i)) return -1;
  }
  for (; i < n; i++) {
    const char c = s[i];
    if (c == m.delimiter[m.matched]) {
      if (++m.matched < m.delimiter_len) continue;
      // A lenient reader would take "--" boundary after a bare LF as a
      // delimiter, and see parts we do not.
      if (m.bare) {
        malformed(f);
        return -1;
      }
      m.matched = 0;
      m.state = AFTER_BOUNDARY;
      if (!(m.part & PART_FILE) && !text_end(f)) return -1;
      if (f.fp->checks == filter_formchecks::patterns && !put(f, "&", 1)) return -1;
      return i + 1;
    }
    if (!flush_held(f)) return -1;
    if (c == '\r') {
      m.matched = 1;
    } else if (c == '\n') {
      m.matched = CRLF_LEN;
      m.bare = 1;
    } else {
      return i;
    }
  }
  return n;
}

}  // namespace

bool multipart_take(formpost_feed &f, const char *s, int n) {
  filter_multipart &m = f.fp->multipart;
  if (m.state == NEW && !take_boundary(f)) return false;
  int i = 0;
  while (i < n) {
    if (m.state == BODY) {
      const int used = body_run(f, s + i, n - i);
      if (used < 0) return false;
      i += used;
    } else {
      if (!step(f, s[i])) return false;
      i++;
    }
  }
  return true;
}

bool multipart_end(formpost_feed &f) {
  filter_multipart &m = f.fp->multipart;
  if (!formcheck_at_limit(f.fp)) return m.state == EPILOGUE || malformed(f);
  // Cut by the examined limit: a match held back is text, and the text in
  // progress ends here.
  if (m.state == BODY && !flush_held(f)) return false;
  return text_end(f);
}
