#pragma once
// Token-based attack detection: the decoded text is read the way the
// interpreter it could be smuggled into reads it (a SQL lexer, an HTML
// tokenizer, a JavaScript reading of what follows a quote), in every place
// an injection can begin, and refused only when the tokens take the shape
// of an attack. Unlike a pattern, this tells O'Brien from ' or 1=1--, and
// <b> or 3<5 from <img onerror=...>.
//
// Both detectors work over the given bytes alone: no allocation, no state
// kept between calls, fixed-size token arrays on the stack, time linear in
// the text.
//
// more_follows: the text is a prefix of what will come (a form field still
// arriving). Then only shapes that no following text can undo are refused:
// the last token, where it touches the end and could still grow (a word, a
// number, an unterminated string, comment or tag), is not judged, nor is
// anything that depends on the text ending there. So a text refused with
// more_follows is refused however it goes on, and a text that passes whole
// passes at every prefix.

#include <cstdint>
#include <string_view>

enum class detect_result : uint8_t { pass, attack };

// SQL injection, read as it stands (a number or bare-word context), after a
// closing ' and after a closing ".
detect_result detect_sql(std::string_view text, bool more_follows);

// Cross-site scripting, read from a text node, from inside a double-quoted,
// a single-quoted and an unquoted attribute value, and as the rest of a
// string or expression of the page's script (a quote, an operator, then a
// call), with script URLs followed by code anywhere in the text.
detect_result detect_html(std::string_view text, bool more_follows);
