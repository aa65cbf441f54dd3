#pragma once
// What the files of the filter module share; not for other modules.

#include <cstdint>
#include <string_view>

#include "filter/filter.h"
#include "filter/formreader.h"

struct buffer;
struct http_request;

// ---- every check (filter.cpp)

// The token detectors a check runs: bits of filter_formpost.token_checks,
// and the checks of one URL or Cookie piece.
inline constexpr uint8_t FILTER_TOKEN_SQL = 1;
inline constexpr uint8_t FILTER_TOKEN_XSS = 2;

// Room for a body length in decimal, the logged text of "Post Body Too
// Large:", with its NUL.
inline constexpr int FILTER_NUMBER_TEXT = 24;

// Offset where the first match at or after `start` begins, or -1. Matching
// that fails for another reason than "no match" (resource limits) is taken
// as a match at `start`: what exhausts the matcher must not pass. With a
// partial `mode`, *partial tells that the match found is one the end of the
// subject cut short; the offset is where it begins.
int filter_match_from(const config_pattern *pattern, const char *subject, int len, int start,
                      uint32_t mode = 0, bool *partial = nullptr);

// Points `attack` at the matched text. The log drops an entry larger than
// LOG_ENTRY_MAX, and a refused body window or long Cookie would then leave no
// trace at all; such a text is cut to what fits, starting a little before
// the match so the entry still shows what was refused.
void filter_set_attack(http_request *r, const char *label, const char *text, int len, int at);

// The attack log entry of a refusal, and what the metrics learn of it. An
// entry is dropped by the writer when its texts are over LOG_ENTRY_MAX or
// the log could not be reopened; the same test counts it here. True when the
// request is refused; false when filter_mode detect lets it on (never for
// body_limit).
bool filter_log_refusal(http_request *r, const char *label, const filter_context &ctx);

// A check is on for a request: bit of filter_exempt.checks.
inline bool filter_exempt_skips(const filter_exempt &e, filter_check check) {
  return (e.checks >> static_cast<int>(check)) & 1;
}

// The detector bits of `checks` (FILTER_TOKEN_*) left for the request once
// the exceptions without names of the SQL and the XSS check are taken off.
inline uint8_t filter_request_checks(const filter_exempt &e, uint8_t checks, filter_check sql,
                                     filter_check xss) {
  if (filter_exempt_skips(e, sql)) checks &= static_cast<uint8_t>(~FILTER_TOKEN_SQL);
  if (filter_exempt_skips(e, xss)) checks &= static_cast<uint8_t>(~FILTER_TOKEN_XSS);
  return checks;
}

// The detector bits of `checks` (FILTER_TOKEN_*) left for the field `name`
// once the exceptions of the SQL and the XSS check are taken off.
uint8_t filter_field_checks(const filter_exempt &e, uint8_t checks, filter_check sql, filter_check xss,
                            const char *name, int len, bool nocase);

// The first detector of `checks` that refuses the text, as its label; null
// when all pass. SQL decides before XSS, as with the patterns.
const char *filter_token_refusal(std::string_view text, uint8_t checks, bool more_follows,
                                 const char *sql_label, const char *xss_label);

// ---- the checks of a decoded form body, for formcheck.cpp
// Each returns false when it refused: f.label and f.at then say which check
// and where in the window, and formcheck.cpp logs it.

// The window the decoded text goes to, taken at the first byte and grown
// while it is full and below FILTER_WINDOW (formcheck.cpp).
buffer *formcheck_window(formpost_feed &f);

// The pattern window (patternwindow.cpp): the configured patterns the body
// is matched against, taken once; false when none is on.
bool patternwindow_start(filter_formpost *fp);
int patternwindow_room(formpost_feed &f);
bool patternwindow_piece_end(formpost_feed &f);
// The last match of a body (or of its examined part).
bool patternwindow_body_end(formpost_feed &f);

// The token fields (tokenfields.cpp): the detectors on for the body; false
// when none is.
bool tokenfields_start(filter_formpost *fp);
int tokenfields_room(formpost_feed &f);
bool tokenfields_piece_end(formpost_feed &f);
