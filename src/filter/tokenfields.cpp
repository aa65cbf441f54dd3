// The token fields of the form check: each decoded field read by the token
// detectors, as complete text when it ends and with more to follow at each
// piece end while it is in progress.

#include <cstring>
#include <string_view>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter_internal.h"

namespace {

// Checks the window's text; true when a detector refuses it, whose label f
// then carries.
bool window_refused(formpost_feed &f, bool more_follows) {
  buffer *w = f.fp->window;
  if (!w || w->size == 0) return false;
  f.label = filter_token_refusal(std::string_view(w->buf, static_cast<size_t>(w->size)), f.fp->field_checks,
                                 more_follows, FILTER_LABEL_POSTSQL, FILTER_LABEL_POSTXSS);
  if (!f.label) return false;
  f.at = 0;
  return true;
}

// A full window of one long value: checked as complete text (a cut that
// looks like an end refuses no less than the end would), then it keeps its
// last FILTER_OVERLAP bytes so that a shape across the cut is seen whole.
bool slide_window(formpost_feed &f) {
  if (window_refused(f, false)) return false;
  buffer *w = f.fp->window;
  memmove(w->buf, w->buf + w->size - FILTER_OVERLAP, FILTER_OVERLAP);
  w->size = FILTER_OVERLAP;
  f.fp->token_checked = 0;
  return true;
}

}  // namespace

bool tokenfields_start(filter_formpost *fp) {
  fp->token_checks = static_cast<uint8_t>((Config.enable_sec_postsql ? FILTER_TOKEN_SQL : 0) |
                                          (Config.enable_sec_postxss ? FILTER_TOKEN_XSS : 0));
  fp->token_checks =
      filter_request_checks(fp->exempt, fp->token_checks, filter_check::form_sql, filter_check::xss);
  fp->field_checks = fp->token_checks;
  return fp->token_checks != 0;
}

// The window is looked at whenever it holds FILTER_WINDOW bytes.
int tokenfields_room(formpost_feed &f) {
  buffer *w = f.fp->window;
  if (w && w->size == FILTER_WINDOW && !slide_window(f)) return -1;
  w = formcheck_window(f);
  const int room = w->capacity - w->size;
  return w->size < FILTER_WINDOW && FILTER_WINDOW - w->size < room ? FILTER_WINDOW - w->size : room;
}

// A text has been judged whole: the next one starts in an empty window.
bool tokenfields_field_end(formpost_feed &f) {
  if (window_refused(f, false)) return false;
  if (f.fp->window) f.fp->window->size = 0;
  f.fp->token_checked = 0;
  return true;
}

bool tokenfields_name_end(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  const buffer *w = fp->window;
  // A name longer than the window has slid: no exception names it.
  if (w && fp->exempt.lines)
    fp->field_checks = filter_field_checks(fp->exempt, fp->token_checks, filter_check::form_sql,
                                           filter_check::xss, w->buf, w->size, false);
  return tokenfields_field_end(f);
}

void tokenfields_field_done(filter_formpost *fp) { fp->field_checks = fp->token_checks; }

// The end of a piece: the field in progress is checked with more to come.
// A long field is checked again only once its new text is an eighth of it,
// so a trickled body costs a bounded amount per byte; its end is always
// checked before the piece that carries it goes on.
bool tokenfields_piece_end(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (!fp->window) return true;
  const int size = fp->window->size;
  if (size == fp->token_checked) return true;
  if (size > FILTER_RECHECK_SPAN && (size - fp->token_checked) * 8 < size) return true;
  fp->token_checked = size;
  return !window_refused(f, true);
}
