#pragma once
// The body readers of the form check, one per content type, and what they
// hand to the checks. A reader takes the body data of its type as it
// arrives (in order, split anywhere, chunk framing already off) and decodes
// it straight into the checks' window: no copy in between, no call per byte.
//
// Contract between a reader and the checks:
//   - formcheck_room makes room for decoded text and says how many bytes
//     (at least one) the reader may write at window->buf + window->size
//     before it asks again; the reader then adds what it wrote to
//     window->size and writes a NUL after it when there is room. Making
//     room may take, grow or slide the window, matching what it holds; -1
//     means the window was refused.
//   - With the patterns (f.fp->checks == filter_formchecks::patterns) the
//     text is the whole body decoded as one, separators included.
//   - With the tokens the text is one name or value at a time, each a text
//     of its own: tokenfields_field_end once the whole text has been
//     written (a field's name when its value begins, then the value), and
//     piece ends check the text in progress as a prefix.
//   - With the patterns and exceptions naming fields (f.fp->exempt.lines),
//     the reader also says where the fields lie in the text it writes:
//     patternwindow_name_start when a field's name begins at the window's
//     end, patternwindow_name_end when the name is all written,
//     patternwindow_value_start and patternwindow_value_end around the
//     value's text, and tokenfields_field_done once the field is over. A
//     name whose decoded text the window does not hold exactly is never
//     ended (no exception applies to it); a value's bytes written outside
//     its marks are matched as any other text.
//   - The reader's end comes when the body is over for the check (its end,
//     broken framing, or the examined limit): it decodes what it holds back
//     (an escape cut by the end of the data) as at the end of the text, and
//     ends the field in progress. The checks then judge the whole text.
//   - A reader keeps its place in the body in its own member of
//     filter_formpost (filter.h), all zero when the body starts.
//   - Every call returns false when the body was refused: f.label and f.at
//     say which check and where, and the reader stops at once and returns
//     false in turn. A reader that cannot read the body (malformed for its
//     type) sets f.malformed instead of a label and returns false: the body
//     is refused as a malformed request, without an attack log entry.
// A new body type is one more reader: its filter_formreader value and state
// in filter.h, its take and end below, one case in each switch of
// formcheck.cpp.

#include "filter/filter.h"

// Everything one call of the form check needs besides the record.
struct formpost_feed {
  filter_formpost *fp;
  http_request *r;
  const filter_context &ctx;
  int at;             // where the refused match begins in the window
  const char *label;  // that of the check that refuses
  bool malformed;     // the reader could not read the body
};

// The checks' side (formcheck.cpp, tokenfields.cpp).
int formcheck_room(formpost_feed &f);
bool tokenfields_field_end(formpost_feed &f);
// The window holds a whole field name (tokens only): it is checked like any
// text, and the exceptions naming it apply to it and to the texts that
// follow until tokenfields_field_done says the field is over.
bool tokenfields_name_end(formpost_feed &f);
void tokenfields_field_done(filter_formpost *fp);

// The pattern window's field marks (patternwindow.cpp). A pattern that an
// exception naming the field skips ignores a match lying wholly inside its
// value; every other match counts as before, whatever text it spans.
void patternwindow_name_start(formpost_feed &f);
void patternwindow_name_end(formpost_feed &f);
bool patternwindow_value_start(formpost_feed &f);  // false as formcheck_room
void patternwindow_value_end(formpost_feed &f);

// The check stopped at the examined limit (body_over_limit pass): the rest
// of the body is not read, so a text cut there is cut, not malformed.
bool formcheck_at_limit(const filter_formpost *fp);

// application/x-www-form-urlencoded (urlencoded.cpp): percent escapes and
// '+' decoded exactly as urldecode decodes the whole text; fields split at
// raw '&', a field's name from its value at its first raw '='.
bool urlencoded_take(formpost_feed &f, const char *data, int len);
bool urlencoded_end(formpost_feed &f);

// application/json and the +json types (json.cpp).
bool json_take(formpost_feed &f, const char *data, int len);
bool json_end(formpost_feed &f);

// multipart/form-data (multipart.cpp).
bool multipart_take(formpost_feed &f, const char *data, int len);
bool multipart_end(formpost_feed &f);
