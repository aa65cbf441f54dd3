// The SQL injection detector: a small SQL lexer whose tokens are folded into
// a short sequence of classes, then matched against the shapes an injection
// takes. It reads the text three times: as it stands (the value is placed
// in a number or bare-word context), and as if it followed an opening ' or
// " (a string context). In a string context the first matching quote is the
// break-out: what follows it is the injected SQL.
//
// The rules are about SQL grammar, not about words: a quote followed by a
// word is prose (O'Brien), a quote followed by a comment, a logic clause, a
// comparison chain, UNION SELECT or a second statement is not. Sequences
// that are not valid SQL (a string straight after a number, a comparison
// with nothing on its left) do not count.

#include <algorithm>
#include <array>
#include <cstring>

#include "detect/detect.h"

namespace {

enum class tk : uint8_t {
  end,  // past the last token
  string,
  number,
  variable,
  word,
  keyword,
  union_,
  logic,
  compare,
  arith,
  function,
  comment,
  lparen,
  rparen,
  comma,
  semicolon,
  other,
};

// What a keyword means to the rules; none for words that are not keywords.
enum class kw : uint8_t {
  none,
  select,
  from,
  into,
  outfile,
  dumpfile,
  order,
  group,
  order_by,
  group_by,
  by,
  having,
  between,
  limit,
  case_,
  when,
  exec,
  declare,
  waitfor,
  delay,
  drop,
  insert,
  update,
  delete_,
  shutdown,
  create,
  alter,
  truncate,
  set,
  top,
  distinct,
  all,
  as,
  exists,
  immediate,
  procedure,
  asc,
  desc,
  if_,
  collate,
  not_,
  is,
  in,
  null_,
  xor_,
  div_,
};

// Word flags.
constexpr uint8_t W_DANGER = 1;    // a call refuses wherever it stands (time, file, system)
constexpr uint8_t W_SQLFN = 2;     // a function only SQL calls
constexpr uint8_t W_BUILD = 4;     // builds strings from codes: two such calls refuse
constexpr uint8_t W_SYSTEM = 8;    // a system object or procedure: refuses as a name alone
constexpr uint8_t W_NULLISH = 16;  // a value IS may test
constexpr uint8_t W_IDENT = 32;    // names the session, the database or its version

struct word_entry {
  std::string_view name;
  tk type;
  kw key;
  uint8_t flags;
};

// Sorted by name, so that a missing or doubled entry shows.
constexpr word_entry WORDS[] = {
    {"all", tk::keyword, kw::all, 0},
    {"all_tables", tk::word, kw::none, W_SYSTEM},
    {"alter", tk::keyword, kw::alter, 0},
    {"and", tk::logic, kw::none, 0},
    {"as", tk::keyword, kw::as, 0},
    {"asc", tk::keyword, kw::asc, 0},
    {"ascii", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"benchmark", tk::word, kw::none, W_DANGER},
    {"between", tk::keyword, kw::between, 0},
    {"bin", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"by", tk::keyword, kw::by, 0},
    {"case", tk::keyword, kw::case_, 0},
    {"cast", tk::word, kw::none, W_SQLFN},
    {"char", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"chr", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"coalesce", tk::word, kw::none, W_SQLFN},
    {"collate", tk::keyword, kw::collate, 0},
    {"concat", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"concat_ws", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"convert", tk::word, kw::none, W_SQLFN},
    {"count", tk::word, kw::none, W_SQLFN},
    {"create", tk::keyword, kw::create, 0},
    {"current_user", tk::function, kw::none, W_SQLFN | W_IDENT},
    {"database", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"db_name", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"dbms_lock", tk::word, kw::none, W_SYSTEM},
    {"dbms_pipe", tk::word, kw::none, W_SYSTEM},
    {"declare", tk::keyword, kw::declare, 0},
    {"delay", tk::keyword, kw::delay, 0},
    {"delete", tk::keyword, kw::delete_, 0},
    {"desc", tk::keyword, kw::desc, 0},
    {"distinct", tk::keyword, kw::distinct, 0},
    {"div", tk::arith, kw::div_, 0},
    {"drop", tk::keyword, kw::drop, 0},
    {"dumpfile", tk::keyword, kw::dumpfile, 0},
    {"elt", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"exec", tk::keyword, kw::exec, 0},
    {"execute", tk::keyword, kw::exec, 0},
    {"exists", tk::keyword, kw::exists, 0},
    {"extractvalue", tk::word, kw::none, W_DANGER},
    {"false", tk::number, kw::none, W_NULLISH},
    {"floor", tk::word, kw::none, W_SQLFN},
    {"from", tk::keyword, kw::from, 0},
    {"group", tk::keyword, kw::group, 0},
    {"group_concat", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"having", tk::keyword, kw::having, 0},
    {"hex", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"if", tk::word, kw::if_, W_SQLFN},
    {"ifnull", tk::word, kw::none, W_SQLFN},
    {"iif", tk::word, kw::none, W_SQLFN},
    {"ilike", tk::compare, kw::none, 0},
    {"immediate", tk::keyword, kw::immediate, 0},
    {"in", tk::compare, kw::in, 0},
    {"information_schema", tk::word, kw::none, W_SYSTEM},
    {"insert", tk::keyword, kw::insert, 0},
    {"into", tk::keyword, kw::into, 0},
    {"is", tk::compare, kw::is, 0},
    {"isnull", tk::word, kw::none, W_SQLFN},
    {"left", tk::word, kw::none, W_SQLFN},
    {"length", tk::word, kw::none, W_SQLFN},
    {"like", tk::compare, kw::none, 0},
    {"limit", tk::keyword, kw::limit, 0},
    {"load_file", tk::word, kw::none, W_DANGER | W_SYSTEM},
    {"lower", tk::word, kw::none, W_SQLFN},
    {"md5", tk::word, kw::none, W_SQLFN},
    {"mid", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"mod", tk::arith, kw::none, 0},
    {"name_const", tk::word, kw::none, W_DANGER},
    {"nchar", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"not", tk::logic, kw::not_, 0},
    {"null", tk::number, kw::null_, W_NULLISH},
    {"nullif", tk::word, kw::none, W_SQLFN},
    {"opendatasource", tk::word, kw::none, W_SYSTEM},
    {"openrowset", tk::word, kw::none, W_SYSTEM},
    {"or", tk::logic, kw::none, 0},
    {"ord", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"order", tk::keyword, kw::order, 0},
    {"outfile", tk::keyword, kw::outfile, 0},
    {"pg_catalog", tk::word, kw::none, W_SYSTEM},
    {"pg_ls_dir", tk::word, kw::none, W_DANGER},
    {"pg_read_file", tk::word, kw::none, W_DANGER},
    {"pg_sleep", tk::word, kw::none, W_DANGER},
    {"procedure", tk::keyword, kw::procedure, 0},
    {"rand", tk::word, kw::none, W_SQLFN},
    {"randomblob", tk::word, kw::none, W_DANGER},
    {"regexp", tk::compare, kw::none, 0},
    {"rlike", tk::compare, kw::none, 0},
    {"schema", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"select", tk::keyword, kw::select, 0},
    {"session_user", tk::function, kw::none, W_SQLFN | W_IDENT},
    {"set", tk::keyword, kw::set, 0},
    {"shutdown", tk::keyword, kw::shutdown, 0},
    {"sleep", tk::word, kw::none, W_DANGER},
    {"sp_executesql", tk::word, kw::none, W_SYSTEM},
    {"sp_makewebtask", tk::word, kw::none, W_SYSTEM},
    {"sp_oacreate", tk::word, kw::none, W_SYSTEM},
    {"sqlite_master", tk::word, kw::none, W_SYSTEM},
    {"substr", tk::word, kw::none, W_SQLFN},
    {"substring", tk::word, kw::none, W_SQLFN},
    {"suser_sname", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"sys_eval", tk::word, kw::none, W_DANGER},
    {"sys_exec", tk::word, kw::none, W_DANGER},
    {"syscolumns", tk::word, kw::none, W_SYSTEM},
    {"sysdatabases", tk::word, kw::none, W_SYSTEM},
    {"sysobjects", tk::word, kw::none, W_SYSTEM},
    {"system_user", tk::function, kw::none, W_SQLFN | W_IDENT},
    {"top", tk::keyword, kw::top, 0},
    {"true", tk::number, kw::none, W_NULLISH},
    {"truncate", tk::keyword, kw::truncate, 0},
    {"unhex", tk::word, kw::none, W_SQLFN | W_BUILD},
    {"union", tk::union_, kw::none, 0},
    {"unknown", tk::number, kw::none, W_NULLISH},
    {"update", tk::keyword, kw::update, 0},
    {"updatexml", tk::word, kw::none, W_DANGER},
    {"upper", tk::word, kw::none, W_SQLFN},
    {"user", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"user_name", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"utl_http", tk::word, kw::none, W_SYSTEM},
    {"utl_inaddr", tk::word, kw::none, W_SYSTEM},
    {"version", tk::word, kw::none, W_SQLFN | W_IDENT},
    {"waitfor", tk::keyword, kw::waitfor, 0},
    {"when", tk::keyword, kw::when, 0},
    {"xor", tk::logic, kw::xor_, 0},
    {"xp_cmdshell", tk::word, kw::none, W_SYSTEM},
    {"xp_dirtree", tk::word, kw::none, W_SYSTEM},
    {"xp_regread", tk::word, kw::none, W_SYSTEM},
};

constexpr bool words_sorted() {
  for (size_t i = 1; i < std::size(WORDS); i++)
    if (!(WORDS[i - 1].name < WORDS[i].name)) return false;
  return true;
}
static_assert(words_sorted(), "WORDS must stay sorted");

constexpr size_t LONGEST_WORD = 18;  // information_schema

// Token flags.
constexpr uint16_t T_OPEN = 1;            // string or comment that runs to the end of the text
constexpr uint16_t T_EMPTY = 2;           // string with nothing in it
constexpr uint16_t T_DOTTED = 4;          // a qualified name: a.b, master..proc
constexpr uint16_t T_BLOCK = 8;           // a /* */ comment
constexpr uint16_t T_COMMENT_AFTER = 16;  // a block comment followed this token
constexpr uint16_t T_IS_PENDING = 32;     // IS whose operand is not known yet
constexpr uint16_t T_STAR = 64;           // the operator *
constexpr uint16_t T_HEX_TEXT = 128;      // a long hex literal spelling printable text
constexpr uint16_t T_EXEC_COMMENT = 256;  // /*! ... */: MySQL runs its content
constexpr uint16_t T_GLUED = 512;         // a block comment inside a word: uni/**/on
constexpr uint16_t T_SYMBOLIC = 1024;     // || or &&, which prose does not write
constexpr uint16_t T_NOT = 2048;          // a logic operator followed by NOT: or not 0
constexpr uint16_t T_SYSVAR = 4096;       // a system variable: @@version
constexpr uint16_t T_SQL_ARITH = 8192;    // a number that DIV joined to another: 1 div 1
constexpr uint16_t T_ECHO = 16384;        // an open string holding the value before the break-out

struct token {
  tk type = tk::end;
  kw key = kw::none;
  uint8_t flags = 0;  // W_*
  uint8_t words = 0;  // bare words folded into this one
  uint16_t tflags = 0;
  int end = 0;  // offset just past the token
  // How far the lexer looked to decide the token (a '(' after a word, the
  // letters glued to a number): where that reaches the end, more text could
  // still change it. It also keeps the record at 16 bytes, returned in two
  // whole registers without partial writes stalling the loads.
  int reach = 0;
};

bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool hex_digit(unsigned char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(unsigned char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Spaces, controls and NUL separate tokens as a space does.
bool space(unsigned char c) { return c <= ' ' || c == 0x7f; }

// Words are found through an open-addressed table built at compile time,
// hashed on length and three letters: most words of a text are no keyword
// and stop at an empty slot after one probe, with no copy of the word.
constexpr size_t WORD_SLOTS = 512;  // a power of two, several times the words
constexpr uint8_t NO_WORD = 0xff;
static_assert(std::size(WORDS) < NO_WORD);

constexpr unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

constexpr size_t word_hash(const char *s, size_t len) {
  const size_t h = len * 0x9e3 + fold(static_cast<unsigned char>(s[0])) * 0x3b +
                   fold(static_cast<unsigned char>(s[len - 1])) * 0x1f +
                   fold(static_cast<unsigned char>(s[len / 2]));
  return (h ^ (h >> 5)) & (WORD_SLOTS - 1);
}

struct word_table {
  uint8_t slot[WORD_SLOTS];
};
constexpr word_table make_table() {
  word_table t{};
  for (uint8_t &x : t.slot) x = NO_WORD;
  for (size_t i = 0; i < std::size(WORDS); i++) {
    size_t h = word_hash(WORDS[i].name.data(), WORDS[i].name.size());
    while (t.slot[h] != NO_WORD) h = (h + 1) & (WORD_SLOTS - 1);
    t.slot[h] = static_cast<uint8_t>(i);
  }
  return t;
}
constexpr word_table TABLE = make_table();

const word_entry *lookup(const char *s, size_t len) {
  if (len < 2 || len > LONGEST_WORD) return nullptr;
  for (size_t h = word_hash(s, len);; h = (h + 1) & (WORD_SLOTS - 1)) {
    const uint8_t i = TABLE.slot[h];
    if (i == NO_WORD) return nullptr;
    const word_entry &e = WORDS[i];
    if (e.name.size() != len) continue;
    size_t k = 0;
    while (k < len && fold(static_cast<unsigned char>(s[k])) == static_cast<unsigned char>(e.name[k])) k++;
    if (k == len) return &e;
  }
}

// Hex literals of at least this many digits that spell printable text are
// SQL text in disguise (0x73656c656374 is "select").
constexpr int HEX_TEXT_DIGITS = 16;

// A number glued to one of these words is split: 1union select is read by
// MySQL as 1 union select; other letters make a product code (5EOR).
bool splits_from_number(const word_entry *e) {
  return e && (e->type == tk::union_ || e->type == tk::logic || e->key == kw::from || e->key == kw::order ||
               e->key == kw::group || e->key == kw::limit || e->key == kw::into || e->key == kw::having ||
               e->key == kw::select);
}

// 1or1, 2and2: a logic operator glued between two numbers, which MySQL reads
// apart. Its length, or 0 when the letters are something else (5EOR, 2nd).
int logic_glued(const char *s, int len) {
  for (const std::string_view w : {std::string_view("or"), std::string_view("and"), std::string_view("xor")}) {
    const int wl = static_cast<int>(w.size());
    if (len <= wl || !std::all_of(s + wl, s + len, [](char c) { return digit(static_cast<unsigned char>(c)); }))
      continue;
    if (std::equal(w.begin(), w.end(), s, [](char a, char b) { return a == fold(static_cast<unsigned char>(b)); }))
      return wl;
  }
  return 0;
}

struct lexer {
  const char *s;
  int n;
  int pos;
  // In a string context, how long the value before the break-out is (x of
  // x'='x); -1 as it stands.
  int echo = -1;
  // Where the word starting there ends early: the OR of 1or1 (see
  // lex_number).
  int word_stop = -1;
};

int skip_spaces(const char *s, int n, int p) {
  while (p < n && space(static_cast<unsigned char>(s[p]))) p++;
  return p;
}

// Built whole, so the record is composed in registers: set field by field
// on the stack and then returned, its byte stores stall the wide loads.
token make(tk type, int end, uint16_t tflags = 0, int reach = 0) {
  return token{type, kw::none, 0, 0, tflags, end, reach};
}

// A string from just after its opening quote: a doubled quote is a quote
// inside it.
token lex_string_body(lexer &lx, char quote, int start) {
  token t;
  t.type = tk::string;
  int p = start;
  for (;;) {
    const char *q = static_cast<const char *>(memchr(lx.s + p, quote, lx.n - p));
    if (!q) {
      t.tflags |= T_OPEN;
      p = lx.n;
      break;
    }
    p = static_cast<int>(q - lx.s) + 1;
    if (p < lx.n && lx.s[p] == quote) {
      p++;
      continue;
    }
    break;
  }
  if (p - start <= 1 && !(t.tflags & T_OPEN)) t.tflags |= T_EMPTY;
  if (p == start && (t.tflags & T_OPEN)) t.tflags |= T_EMPTY;
  // Compared with what the value began with, the query's own quote closing
  // it: x'='x is true whatever x is (compared as MySQL does, in any case).
  if ((t.tflags & T_OPEN) && lx.n - start == lx.echo &&
      std::equal(lx.s, lx.s + lx.echo, lx.s + start, [](char a, char b) {
        return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
      }))
    t.tflags |= T_ECHO;
  t.end = p;
  lx.pos = p;
  return t;
}

token lex_word(lexer &lx, int start) {
  const char *s = lx.s;
  int p = start;
  bool dotted = false;
  // The early end that lex_number found belongs to the word that begins at
  // its logic operator, the next one read: later words run on.
  const int stop = lx.word_stop > start ? lx.word_stop : -1;
  lx.word_stop = -1;
  while (p < lx.n && p != stop) {
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (word_char(c)) {
      p++;
    } else if (c == '.' && p + 1 < lx.n &&
               (word_char(static_cast<unsigned char>(s[p + 1])) || s[p + 1] == '.')) {
      dotted = true;
      p++;
    } else {
      break;
    }
  }
  token t;
  t.type = tk::word;
  t.words = 1;
  t.end = p;
  lx.pos = p;
  // A '.' in the last byte was judged with nothing after it: a letter there
  // would make the word a qualified name (delay.x), so it reaches the end.
  const int looked = p + 1 == lx.n && s[p] == '.' ? lx.n : p;
  if (dotted) {
    t.reach = looked;
    t.tflags |= T_DOTTED;
    // A qualified name is a system object when any part is one.
    int part = start;
    for (int i = start; i <= p; i++) {
      if (i == p || s[i] == '.') {
        const word_entry *e = lookup(s + part, static_cast<size_t>(i - part));
        if (e && (e->flags & W_SYSTEM)) t.flags |= W_SYSTEM;
        part = i + 1;
      }
    }
    return t;
  }
  const word_entry *e = lookup(s + start, static_cast<size_t>(p - start));
  const int next = skip_spaces(s, lx.n, p);
  const bool call = next < lx.n && s[next] == '(';
  t.reach = std::max(next, looked);
  if (e) {
    t.type = e->type;
    t.key = e->key;
    t.flags = e->flags;
    if (e->key == kw::in && !call) {
      t.type = tk::word;  // a word, unless it opens a list: x in (1, 2)
      t.key = kw::none;
    }
    if (e->key == kw::is) t.tflags |= T_IS_PENDING;
  }
  if (t.type == tk::word && call) t.type = tk::function;
  return t;
}

token lex_number(lexer &lx, int start) {
  const char *s = lx.s;
  const int n = lx.n;
  int p = start;
  uint16_t tflags = 0;
  int reach = 0;
  if (s[p] == '0' && p + 1 < n && (s[p + 1] == 'x' || s[p + 1] == 'X') && p + 2 < n &&
      hex_digit(static_cast<unsigned char>(s[p + 2]))) {
    p += 2;
    const int digits_at = p;
    while (p < n && hex_digit(static_cast<unsigned char>(s[p]))) p++;
    const int digits = p - digits_at;
    if (digits >= HEX_TEXT_DIGITS) {
      bool text = true;
      for (int i = digits_at; i + 1 < p && text; i += 2) {
        const int byte = hex_value(static_cast<unsigned char>(s[i])) * 16 +
                         hex_value(static_cast<unsigned char>(s[i + 1]));
        text = byte >= ' ' && byte < 0x7f;
      }
      if (text) tflags |= T_HEX_TEXT;
    }
  } else {
    while (p < n && digit(static_cast<unsigned char>(s[p]))) p++;
    if (p < n && s[p] == '.') {
      p++;
      while (p < n && digit(static_cast<unsigned char>(s[p]))) p++;
    }
    if (p + 1 < n && (s[p] == 'e' || s[p] == 'E') &&
        (digit(static_cast<unsigned char>(s[p + 1])) || ((s[p + 1] == '+' || s[p + 1] == '-') && p + 2 < n &&
                                                         digit(static_cast<unsigned char>(s[p + 2]))))) {
      p += 2;
      while (p < n && digit(static_cast<unsigned char>(s[p]))) p++;
    }
  }
  if (p < n && word_char(static_cast<unsigned char>(s[p]))) {
    // Letters glued on: a product code, unless they are a clause word.
    int q = p;
    while (q < n && word_char(static_cast<unsigned char>(s[q]))) q++;
    if (!splits_from_number(lookup(s + p, static_cast<size_t>(q - p)))) {
      const int logic_len = logic_glued(s + p, q - p);
      if (!logic_len) return lex_word(lx, start);
      lx.word_stop = p + logic_len;
    }
    reach = q;
  }
  lx.pos = p;
  return make(tk::number, p, tflags, reach);
}

token lex_comment(lexer &lx, int start, bool block) {
  const char *s = lx.s;
  const int n = lx.n;
  token t;
  t.type = tk::comment;
  if (!block) {
    const char *nl = static_cast<const char *>(memchr(s + start, '\n', n - start));
    t.end = nl ? static_cast<int>(nl - s) : n;
    if (!nl) t.tflags |= T_OPEN;
  } else {
    t.tflags |= T_BLOCK;
    if (start + 2 < n && s[start + 2] == '!') t.tflags |= T_EXEC_COMMENT;
    int p = start + 2;
    int close = -1;
    while (p + 1 < n) {
      const char *star = static_cast<const char *>(memchr(s + p, '*', n - 1 - p));
      if (!star) break;
      p = static_cast<int>(star - s);
      if (s[p + 1] == '/') {
        close = p;
        break;
      }
      p++;
    }
    if (close < 0) {
      t.end = n;
      t.tflags |= T_OPEN;
    } else {
      t.end = close + 2;
      if (start > 0 && word_char(static_cast<unsigned char>(s[start - 1])) && t.end < n &&
          word_char(static_cast<unsigned char>(s[t.end])))
        t.tflags |= T_GLUED;
    }
  }
  lx.pos = t.end;
  return t;
}

// The next token from lx.pos; type end when only spaces are left.
token lex(lexer &lx) {
  const char *s = lx.s;
  const int n = lx.n;
  int p = skip_spaces(s, n, lx.pos);
  lx.pos = p;
  if (p >= n) return make(tk::end, n);
  const unsigned char c = static_cast<unsigned char>(s[p]);
  const unsigned char c1 = p + 1 < n ? static_cast<unsigned char>(s[p + 1]) : 0;
  const unsigned char c2 = p + 2 < n ? static_cast<unsigned char>(s[p + 2]) : 0;
  auto op = [&](tk type, int len, uint16_t tflags = 0) {
    lx.pos = p + len;
    return make(type, p + len, tflags);
  };
  if (c == '\'' || c == '"') return lex_string_body(lx, static_cast<char>(c), p + 1);
  if (c == '`') {
    const char *q = static_cast<const char *>(memchr(s + p + 1, '`', n - p - 1));
    const int end = q ? static_cast<int>(q - s) + 1 : n;
    lx.pos = end;
    token t = make(tk::word, end, q ? 0 : T_OPEN);
    t.words = 1;
    return t;
  }
  // MySQL needs a space after --, and --Lq is how a password or a product
  // code reads: a word glued to the dashes makes them two minus signs. With
  // nothing after them yet, which they are is not known.
  if (c == '-' && c1 == '-' && !word_char(c2)) {
    token t = lex_comment(lx, p, false);
    if (p + 2 >= n) t.reach = n;
    return t;
  }
  if (c == '#') return lex_comment(lx, p, false);
  if (c == '/' && c1 == '*') return lex_comment(lx, p, true);
  if (digit(c) || (c == '.' && digit(c1))) return lex_number(lx, p);
  if (c == '@') {
    int q = p + 1;
    if (q < n && s[q] == '@') q++;
    const int name = q;
    while (q < n && (word_char(static_cast<unsigned char>(s[q])) || s[q] == '.')) q++;
    if (q == name) return op(tk::other, q - p);
    lx.pos = q;
    return make(tk::variable, q, name - p == 2 ? T_SYSVAR : 0);
  }
  // N'..', X'..', B'..', E'..': a string with a prefix letter.
  if (c1 == '\'' &&
      (c == 'n' || c == 'N' || c == 'x' || c == 'X' || c == 'b' || c == 'B' || c == 'e' || c == 'E'))
    return lex_string_body(lx, '\'', p + 2);
  if (word_char(c)) return lex_word(lx, p);
  switch (c) {
    case '(':
      return op(tk::lparen, 1);
    case ')':
      return op(tk::rparen, 1);
    case ',':
      return op(tk::comma, 1);
    case ';':
      return op(tk::semicolon, 1);
    case '<':
      if (c1 == '=' && c2 == '>') return op(tk::compare, 3);
      if (c1 == '=' || c1 == '>') return op(tk::compare, 2);
      if (c1 == '<') return op(tk::arith, 2);
      return op(tk::compare, 1);
    case '>':
      if (c1 == '=') return op(tk::compare, 2);
      if (c1 == '>') return op(tk::arith, 2);
      return op(tk::compare, 1);
    case '=':
      return op(tk::compare, c1 == '=' ? 2 : 1);
    case '!':
      if (c1 == '=' || c1 == '<' || c1 == '>') return op(tk::compare, 2);
      return op(tk::logic, 1);
    case '|':
      return c1 == '|' ? op(tk::logic, 2, T_SYMBOLIC) : op(tk::arith, 1);
    case '&':
      return c1 == '&' ? op(tk::logic, 2, T_SYMBOLIC) : op(tk::arith, 1);
    case ':':
      if (c1 == '=') return op(tk::compare, 2);
      if (c1 == ':') return op(tk::arith, 2);
      return op(tk::other, 1);
    case '*':
      return op(tk::arith, 1, T_STAR);
    case '+':
    case '-':
    case '/':
    case '%':
    case '^':
    case '~':
      return op(tk::arith, 1);
    default:
      return op(tk::other, 1);
  }
}

// Where a reading of the text starts.
enum class sql_context : uint8_t { as_is, single_quote, double_quote };

// Folded tokens are kept in a window; the rules look at most this far
// ahead of a token, so the window keeps that many when it slides.
constexpr int WINDOW_TOKENS = 64;
constexpr int LOOKAHEAD = 12;
// And at most this far behind.
constexpr int LOOKBEHIND = 3;
constexpr int BUILD_CALLS = 2;

bool operand(tk t) { return t == tk::number || t == tk::string || t == tk::variable || t == tk::word; }

struct reading {
  sql_context context = sql_context::as_is;
  bool more_follows = false;
  bool attack = false;
  bool breakout = false;       // tokens[0] is the string the text breaks out of
  bool slid = false;           // the window has dropped tokens from its start
  bool block_pending = false;  // a closed block comment not yet followed by a token
  int build_calls = 0;
  int count = 0;
  int first = 0;  // first token whose rules have not been looked at
  token tokens[WINDOW_TOKENS];

  token at(int i) const {
    if (i < count) return tokens[i];
    token t;
    return t;
  }
  // The text really ends after the last token (not just the window).
  bool final_end(int i) const { return i >= count && !more_follows; }
  bool at_start(int i) const { return i == 0 && !slid; }
};

// (x) folds into x when its ')' comes: with only an operand or nothing read
// after the '(' at i yet, what the parenthesis holds is not settled.
bool paren_settled(const reading &r, int i) {
  const int b = operand(r.at(i + 1).type) ? i + 2 : i + 1;
  return r.at(b).type != tk::end || r.final_end(b);
}

bool ends_or(const reading &r, int i, std::initializer_list<tk> types) {
  const token t = r.at(i);
  if (t.type == tk::end) return r.final_end(i);
  return std::find(types.begin(), types.end(), t.type) != types.end();
}

bool is_kw(const token &t, kw k) { return t.type == tk::keyword && t.key == k; }

// A # or -- comment that a newline ended: what follows it is read on, as
// after a space. One such comment stands between two tokens at most, as
// push folds a run of them.
bool line_comment_closed(const token &t) { return t.type == tk::comment && !(t.tflags & (T_BLOCK | T_OPEN)); }
int past_comment(const reading &r, int k) { return line_comment_closed(r.at(k)) ? k + 1 : k; }

// A comparison at k: an operator, or BETWEEN x AND.
bool compares_at(const reading &r, int k) {
  return r.at(k).type == tk::compare ||
         (is_kw(r.at(k), kw::between) && operand(r.at(k + 1).type) && r.at(k + 2).type == tk::logic);
}

// 2: a select list only SQL writes (a variable, a call, *, a subquery);
// 1: a plausible one (a value or a name followed by a comma or FROM); 0: prose.
int select_list(const reading &r, int i) {
  int j = i + 1;
  token t = r.at(j);
  if (is_kw(t, kw::top)) return 2;
  if (is_kw(t, kw::distinct) || is_kw(t, kw::all)) t = r.at(++j);
  if (t.type == tk::variable || t.type == tk::function || t.type == tk::lparen ||
      (t.type == tk::arith && (t.tflags & T_STAR)))
    return 2;
  const token next = r.at(j + 1);
  const bool clause =
      next.type == tk::comma || is_kw(next, kw::from) || is_kw(next, kw::into) || is_kw(next, kw::as);
  // A string the query's own quote closes selects only itself: prose such
  // as buy 'select' brand shoes.
  if (t.type == tk::string && (t.tflags & T_OPEN)) return 0;
  if (t.type == tk::number || t.type == tk::string)
    return clause || ends_or(r, j + 1, {tk::comment, tk::rparen, tk::semicolon, tk::union_}) ? 1 : 0;
  if (t.type == tk::word && t.words == 1 && clause) return 1;
  return 0;
}

// EXEC proc args, EXEC(@sql), EXEC IMMEDIATE ...
bool exec_call(const reading &r, int i) {
  const token t = r.at(i + 1);
  if (t.type == tk::lparen || t.type == tk::variable || t.type == tk::string || is_kw(t, kw::immediate))
    return true;
  if (t.type != tk::word) return false;
  if (t.tflags & T_DOTTED) return true;
  return t.words == 1 &&
         ends_or(r, i + 2, {tk::string, tk::number, tk::variable, tk::comment, tk::semicolon, tk::comma});
}

// A statement that an injection appends: after a semicolon, or straight
// after a break-out.
bool statement_at(const reading &r, int i) {
  const token t = r.at(i);
  const token next = r.at(i + 1);
  if (t.type == tk::comment) return true;
  if (t.type == tk::function && t.key == kw::if_) return true;
  if (t.type != tk::keyword) return false;
  switch (t.key) {
    case kw::select:
      return select_list(r, i) > 0;
    case kw::exec:
      return exec_call(r, i);
    case kw::declare:
    case kw::set:
      return next.type == tk::variable;
    case kw::waitfor:
    case kw::shutdown:
      return true;
    case kw::drop:
    case kw::create:
    case kw::alter:
    case kw::truncate:
      return next.type == tk::word || next.type == tk::keyword;
    case kw::insert:
      return is_kw(next, kw::into);
    case kw::delete_:
      return is_kw(next, kw::from);
    case kw::update:
      return next.type == tk::word && is_kw(r.at(i + 2), kw::set);
    default:
      return false;
  }
}

// What may follow a closed string in an injection. j is the first token
// after the break-out.
bool breakout_shape(const reading &r) {
  int j = 1;
  if (r.at(j).type == tk::rparen) j++;
  int k = j;
  bool arithmetic = false;  // on values, not names: x' - 'y'
  while (r.at(k).type == tk::arith && operand(r.at(k + 1).type)) {
    arithmetic = arithmetic || r.at(k + 1).type != tk::word;
    k += 2;
  }
  const bool direct = k == j;
  const token t = r.at(k);
  // x'-' : arithmetic on strings up to an empty one the query's own quote
  // closes, a number that matches every non-numeric value.
  if (arithmetic && t.type == tk::end && r.final_end(k) && (r.at(k - 1).tflags & T_OPEN) &&
      (r.at(k - 1).tflags & T_EMPTY))
    return true;
  if (direct) {
    if (t.type == tk::comment) return true;
    if (t.type == tk::semicolon) return statement_at(r, k + 1);
    if (t.type == tk::keyword) {
      switch (t.key) {
        case kw::order_by:
          return operand(r.at(k + 1).type);
        case kw::group_by:
        case kw::having:
        case kw::procedure:
          return true;
        case kw::limit:
          return r.at(k + 1).type == tk::number;
        case kw::collate:
          return r.at(k + 1).type == tk::word;
        default:
          return statement_at(r, k);
      }
    }
  }
  if (t.type == tk::union_) {
    const token u = r.at(k + 1);
    if (is_kw(u, kw::select) || u.type == tk::lparen || u.type == tk::comment) return true;
    return operand(u.type) && r.at(k + 2).type == tk::compare;
  }
  if (t.type == tk::logic) {
    const token a = r.at(k + 1);
    switch (a.type) {
      case tk::lparen:
        return paren_settled(r, k + 1);
      case tk::variable:
        return true;
      case tk::function:
        return (a.flags & (W_SQLFN | W_DANGER)) != 0;
      case tk::keyword:
        return a.key == kw::select || a.key == kw::exists;
      case tk::number:
        return compares_at(r, k + 2) ||
               ends_or(r, k + 2, {tk::compare, tk::comment, tk::rparen, tk::semicolon, tk::logic});
      case tk::string:
        if (compares_at(r, k + 2)) return true;
        // x' or ' : the query's own closing quote ends the empty string.
        return (a.tflags & T_OPEN) && (a.tflags & T_EMPTY) && r.final_end(k + 2);
      case tk::word:
        return r.at(k + 2).type == tk::compare;
      default:
        return false;
    }
  }
  if (t.type == tk::compare) {
    const tk b = r.at(k + 1).type;
    if (b != tk::number && b != tk::string && b != tk::variable && b != tk::function && b != tk::lparen)
      return false;
    // A name compared is no injection, and (x) may yet fold into one.
    if (b == tk::lparen && !paren_settled(r, k + 1)) return false;
    // x'='x, x' like 'x: the value compared with itself.
    if (b == tk::string && (r.at(k + 1).tflags & T_ECHO) && r.final_end(k + 2)) return true;
    // A comparison chain, or string arithmetic compared: x' - 'y' = '1.
    const tk after = r.at(k + 2).type;
    return arithmetic || after == tk::compare || after == tk::logic || after == tk::comment ||
           after == tk::semicolon || after == tk::union_;
  }
  return false;
}

// What makes a clause after the logic operator or HAVING at i: 1=1, a=b,
// isnull(..), (select ...), @@version. BETWEEN compares values, not names.
bool clause_after(const reading &r, int i) {
  int k = past_comment(r, i + 1);
  if (r.at(k).type == tk::lparen) k++;
  const token a = r.at(k);
  if (is_kw(a, kw::select)) return select_list(r, k) > 0 || r.at(k - 1).type == tk::lparen;
  if (is_kw(a, kw::exists)) return true;
  if (a.type == tk::function) return (a.flags & (W_SQLFN | W_DANGER)) != 0;
  if (a.type == tk::variable && (a.tflags & T_SYSVAR)) return true;
  if (!operand(a.type)) return false;
  k++;
  if (r.at(k).type == tk::rparen) k++;
  if (a.type == tk::word ? r.at(k).type != tk::compare : !compares_at(r, k)) return false;
  const tk b = r.at(k + 1).type;
  // (x) may yet fold into a name, and names compared on both sides of the
  // operator are no clause (a<b and c>(d)).
  return operand(b) || b == tk::function || (b == tk::lparen && paren_settled(r, k + 1));
}

bool names_compared(const reading &r, int k) {
  return r.at(k).type == tk::word && r.at(k + 1).type == tk::compare && r.at(k + 2).type == tk::word;
}

// A logic operator that starts a clause. What stands before it must be able
// to end an operand, and names compared on both sides are a search or code
// (a<b and c>d), not a clause added to a query.
bool logic_clause(const reading &r, int i) {
  if (i > 0) {
    const tk p = r.tokens[i - 1].type;
    if (p == tk::compare || p == tk::logic) return false;
  }
  if (i >= LOOKBEHIND && names_compared(r, i - LOOKBEHIND) && names_compared(r, i + 1)) return false;
  return clause_after(r, i);
}

// The value of a number context, then a logic operator on a value the way
// only SQL writes it: 1 || 1, 1 xor 1, 1 or not 0, 1 or true. Prose joins
// numbers with plain AND and OR (2 or 4 metal buttons).
bool number_logic(const reading &r, int i) {
  if (r.context != sql_context::as_is || i != 1 || !r.at_start(0) || r.tokens[0].type != tk::number)
    return false;
  const token t = r.tokens[i];
  const token a = r.at(i + 1);
  if (a.type != tk::number && a.type != tk::variable) return false;
  return (t.tflags & (T_SYMBOLIC | T_NOT)) || t.key == kw::xor_ || (a.flags & W_NULLISH);
}

// The verbs a statement starts with.
bool statement_verb(const token &t) {
  if (t.type != tk::keyword) return false;
  switch (t.key) {
    case kw::select:
    case kw::exec:
    case kw::declare:
    case kw::set:
    case kw::waitfor:
    case kw::shutdown:
    case kw::drop:
    case kw::create:
    case kw::alter:
    case kw::truncate:
    case kw::insert:
    case kw::update:
    case kw::delete_:
      return true;
    default:
      return false;
  }
}

// IF(1=1) SELECT 1 ELSE ...: T-SQL runs a statement on a condition.
bool if_statement(const reading &r, int i) {
  if (r.at(i + 1).type != tk::lparen) return false;
  bool compared = false;
  for (int k = i + 2; k <= i + LOOKAHEAD; k++) {
    const token t = r.at(k);
    if (t.type == tk::rparen) return compared && statement_verb(r.at(k + 1));
    if (t.type == tk::end || t.type == tk::semicolon) return false;
    compared = compared || t.type == tk::compare;
  }
  return false;
}

// At the start of a value as it stands, what names the session, the
// database or its version, compared (user_name() = 'dbo') or alone
// (version(), current_user): a probe of which server runs the query.
bool identity_probe(const reading &r, int i) {
  if (r.context != sql_context::as_is || !r.at_start(i) || !(r.tokens[i].flags & W_IDENT)) return false;
  int k = i + 1;
  if (r.at(k).type == tk::lparen && r.at(k + 1).type == tk::rparen) k += 2;
  if (r.at(k).type == tk::compare) return operand(r.at(k + 1).type);
  return ends_or(r, k, {tk::comment, tk::semicolon});
}

bool case_when(const reading &r, int i) {
  constexpr int CASE_REACH = 5;
  for (int j = i + 1; j <= i + CASE_REACH; j++) {
    const token t = r.at(j);
    if (is_kw(t, kw::when)) return true;
    if (t.type == tk::end || t.type == tk::keyword || t.type == tk::comma || t.type == tk::semicolon ||
        (t.type == tk::word && t.words > 1))
      return false;
  }
  return false;
}

bool group_having(const reading &r, int i) {
  constexpr int HAVING_REACH = 8;
  for (int j = i + 1; j <= i + HAVING_REACH; j++) {
    const token t = r.at(j);
    if (is_kw(t, kw::having)) return true;
    if (t.type == tk::end || t.type == tk::semicolon) return false;
  }
  return false;
}

// The shapes that may start at token i.
bool shape_at(const reading &r, int i) {
  const token t = r.tokens[i];
  if (i == 0 && r.breakout && !r.slid && breakout_shape(r)) return true;
  switch (t.type) {
    case tk::logic:
      return logic_clause(r, i) || number_logic(r, i);
    case tk::union_: {
      int k = past_comment(r, i + 1);
      if (r.at(k).type == tk::lparen) k++;
      return is_kw(r.at(k), kw::select);
    }
    case tk::semicolon:
      return statement_at(r, i + 1);
    case tk::function:
      return (t.key == kw::if_ && if_statement(r, i)) || identity_probe(r, i);
    case tk::lparen:
      return is_kw(r.at(i + 1), kw::select) && select_list(r, i + 1) > 0;
    case tk::keyword:
      switch (t.key) {
        case kw::select:
          return select_list(r, i) == 2;
        case kw::case_:
          return case_when(r, i);
        case kw::group_by:
          return group_having(r, i);
        case kw::having:
          return clause_after(r, i);
        case kw::order_by:
          return r.at(i + 1).type == tk::number &&
                 ends_or(r, i + 2, {tk::comment, tk::comma, tk::rparen, tk::semicolon, tk::keyword});
        case kw::declare:
          return r.at(i + 1).type == tk::variable;
        case kw::exec:
          return r.at_start(i) && r.context == sql_context::as_is && exec_call(r, i);
        default:
          return false;
      }
    case tk::number:
    case tk::variable:
      // A number or variable at the start, then a comment (1 --, @@version/*)
      // or DIV, which prose does not write (1 div 1).
      if (r.context != sql_context::as_is) return false;
      if (!(r.at_start(i) || (i == 1 && !r.slid && r.tokens[0].type == tk::lparen))) return false;
      // A system variable alone (@@version): the server's own setting.
      if ((t.tflags & T_SYSVAR) && ends_or(r, i + 1, {tk::semicolon})) return true;
      // 1 is not null: true, so that a number context matches every row.
      if (t.type == tk::number && r.at(i + 1).key == kw::is && r.at(i + 2).key == kw::null_ &&
          ends_or(r, i + 3, {tk::comment, tk::semicolon, tk::logic}))
        return true;
      return (t.tflags & (T_COMMENT_AFTER | T_SQL_ARITH)) || r.at(i + 1).type == tk::comment;
    default:
      return false;
  }
}

void check_shapes(reading &r, int upto) {
  for (int i = r.first; i < upto && !r.attack; i++)
    if (shape_at(r, i)) r.attack = true;
  r.first = upto;
}

void append(reading &r, const token &t) {
  if (r.count == WINDOW_TOKENS) {
    check_shapes(r, WINDOW_TOKENS - LOOKAHEAD);
    // Keep the tokens before the unexamined ones, for what stands before.
    const int keep = LOOKAHEAD + LOOKBEHIND;
    std::copy(r.tokens + WINDOW_TOKENS - keep, r.tokens + WINDOW_TOKENS, r.tokens);
    r.count = keep;
    r.first = LOOKBEHIND;
    r.slid = true;
  }
  r.tokens[r.count++] = t;
}

token *top(reading &r, int back = 0) { return r.count > back ? &r.tokens[r.count - 1 - back] : nullptr; }

// Folds a token into the window: the runs that do not change the shape
// collapse (bare words, unary signs, nested parentheses, arithmetic on
// numbers, ALL after UNION), and the tokens that alone make an attack set it.
void push(reading &r, token t) {
  if (t.type == tk::comment) {
    if (t.tflags & (T_EXEC_COMMENT | T_GLUED)) r.attack = true;
    if ((t.tflags & T_BLOCK) && !(t.tflags & T_OPEN)) {
      // A closed block comment is a space, unless nothing follows it.
      if (token *p = top(r)) p->tflags |= T_COMMENT_AFTER;
      r.block_pending = true;
      return;
    }
    if (token *p = top(r); p && line_comment_closed(*p)) {
      p->end = t.end;
      p->tflags = t.tflags;
      return;
    }
  }
  r.block_pending = false;
  token *p = top(r);
  if (p && (p->tflags & T_IS_PENDING)) {
    if (t.type == tk::logic && t.key == kw::not_) return;  // IS NOT
    p->tflags &= static_cast<uint16_t>(~T_IS_PENDING);
    if (!(t.type == tk::number && (t.flags & W_NULLISH))) {
      // IS without NULL, TRUE or FALSE after it is a plain word.
      p->type = tk::word;
      p->key = kw::none;
      p->words = 1;
      token *before = top(r, 1);
      if (before && before->type == tk::word) {
        before->words = static_cast<uint8_t>(std::min(before->words + 1, 255));
        r.count--;
      }
      p = top(r);
    }
  }
  if (t.flags & W_SYSTEM) r.attack = true;
  if (t.type == tk::function) {
    if (t.flags & W_DANGER) r.attack = true;
    if ((t.flags & W_BUILD) && ++r.build_calls >= BUILD_CALLS) r.attack = true;
  }
  if (t.tflags & T_HEX_TEXT) r.attack = true;
  if (!p) {
    append(r, t);
    return;
  }
  switch (t.type) {
    case tk::word:
      if (p->type == tk::word) {
        p->words = static_cast<uint8_t>(std::min(p->words + 1, 255));
        p->tflags |= t.tflags & T_DOTTED;
        return;
      }
      break;
    case tk::keyword:
      if (t.key == kw::by && (is_kw(*p, kw::order) || is_kw(*p, kw::group))) {
        p->key = p->key == kw::order ? kw::order_by : kw::group_by;
        return;
      }
      if ((t.key == kw::all || t.key == kw::distinct) &&
          (p->type == tk::union_ ||
           (line_comment_closed(*p) && r.count > 1 && top(r, 1)->type == tk::union_)))
        return;
      if (t.key == kw::delay && is_kw(*p, kw::waitfor)) r.attack = true;
      if ((t.key == kw::outfile || t.key == kw::dumpfile) && is_kw(*p, kw::into)) r.attack = true;
      break;
    case tk::arith:
      // A sign where no operand stands before it.
      if (!(t.tflags & T_STAR) && !operand(p->type) && p->type != tk::rparen && p->type != tk::function)
        return;
      break;
    case tk::logic:
      if (p->type == tk::logic) {
        if (t.key == kw::not_) p->tflags |= T_NOT;
        return;
      }
      break;
    case tk::lparen:
      if (p->type == tk::lparen) return;
      break;
    case tk::rparen: {
      if (p->type == tk::rparen) return;
      token *open = top(r, 1);
      token *callee = top(r, 2);
      // Not after a call or a keyword: select(1) keeps its parenthesis, so
      // that the shape seen before the ')' came is the one seen after.
      if (operand(p->type) && open && open->type == tk::lparen &&
          !(callee &&
            (callee->type == tk::function || callee->type == tk::keyword || callee->type == tk::union_))) {
        *open = *p;  // (x) is x
        r.count--;
        return;
      }
      break;
    }
    case tk::number:
    case tk::variable: {
      token *left = top(r, 1);
      if (p->type == tk::arith && left && (left->type == tk::number || left->type == tk::variable)) {
        if (p->key == kw::div_) left->tflags |= T_SQL_ARITH;
        r.count--;  // 1-1/8 is one number
        return;
      }
      break;
    }
    default:
      break;
  }
  append(r, t);
}

// A line comment at the end stays a comment whatever follows (unless it is
// only the two dashes, which a letter would make minus signs); an open block
// comment may still close and be a mere space.
bool grows(const token &t, int n) {
  return std::max(t.end, t.reach) >= n && (t.type != tk::comment || (t.tflags & T_BLOCK) || t.reach >= n);
}

bool read_as(std::string_view text, sql_context context, bool more_follows) {
  const char *s = text.data();
  const int n = static_cast<int>(text.size());
  reading r;
  r.context = context;
  r.more_follows = more_follows;
  lexer lx{s, n, 0};
  if (context != sql_context::as_is) {
    const char quote = context == sql_context::single_quote ? '\'' : '"';
    if (!memchr(s, quote, n)) return false;  // never leaves the string
    token t = lex_string_body(lx, quote, 0);
    if ((t.tflags & T_OPEN) || (more_follows && grows(t, n))) return false;
    r.breakout = true;
    lx.echo = t.end - 1;
    t.tflags &= static_cast<uint16_t>(~T_EMPTY);
    append(r, t);
  }
  while (!r.attack) {
    const token t = lex(lx);
    if (t.type == tk::end) break;
    // Where more text may follow, a token touching the end may still grow.
    if (more_follows && grows(t, n)) break;
    push(r, t);
  }
  if (r.attack) return true;
  // IS at the end: with more to come its operand is unknown, so it is left
  // out; at the real end it had none and is a word.
  if (token *last = top(r); last && (last->tflags & T_IS_PENDING)) {
    if (more_follows) {
      r.count--;
    } else {
      last->type = tk::word;
      last->tflags &= static_cast<uint16_t>(~T_IS_PENDING);
    }
  }
  // A closed block comment at the very end cuts the rest off; with more to
  // come it may still turn out to be a space.
  if (r.block_pending && !more_follows) {
    token c = make(tk::comment, n, T_BLOCK);
    append(r, c);
  }
  check_shapes(r, r.count);
  return r.attack;
}

// A value that is a whole statement of its own (select name from users,
// drop table t), read over the lexer's tokens unfolded. The statement must
// begin the value and follow its verb's grammar to the end: its clause words
// in order with single names between them, so that prose that opens with a
// verb (select your size from the list, drop table reservations for 8 are
// free, delete from your cart ...) fails at its second word, and a statement
// quoted inside prose (you can run SELECT ...) is not one. Only the whole
// text is judged: any more text could make prose of it.
struct statement_cursor {
  lexer lx;
  token t;
  int start = 0;  // where t begins

  explicit statement_cursor(std::string_view text) : lx{text.data(), static_cast<int>(text.size()), 0} {
    next();
  }
  // Closed comments are spaces; one that runs to the end ends the text.
  void next() {
    for (;;) {
      start = skip_spaces(lx.s, lx.n, lx.pos);
      t = lex(lx);
      if (t.type == tk::comment && (t.tflags & T_OPEN)) t.type = tk::end;
      if (t.type != tk::comment) return;
    }
  }
  // The token is the word w, in any case.
  bool is(std::string_view w) const {
    return t.end - start == static_cast<int>(w.size()) &&
           std::equal(w.begin(), w.end(), lx.s + start,
                      [](char a, char b) { return a == static_cast<char>(fold(static_cast<unsigned char>(b))); });
  }
  bool take(std::string_view w) {
    if (!is(w)) return false;
    next();
    return true;
  }
  bool any_of(std::initializer_list<std::string_view> words) const {
    return std::any_of(words.begin(), words.end(), [this](std::string_view w) { return is(w); });
  }
  // What DROP, CREATE, ALTER and GRANT ... ON name, then pass.
  bool object_kind() {
    if (!any_of({"table", "view", "index", "database", "schema", "procedure", "function", "trigger", "user", "role",
                 "sequence"}))
      return false;
    next();
    return true;
  }
  bool at_end() {
    while (t.type == tk::semicolon) next();
    return t.type == tk::end;
  }
  // A name: one word (a call's when a '(' follows: t (x text)). What must
  // follow it is a clause word or the end, so a run of words fails there.
  bool name() {
    if (t.type != tk::word && !(t.type == tk::function && !(t.flags & W_SQLFN))) return false;
    next();
    return true;
  }
  bool names() {
    do {
      if (!name()) return false;
    } while (t.type == tk::comma && (next(), true));
    return true;
  }
  // From a '(' past its ')'.
  bool balanced() {
    int depth = 0;
    for (; t.type != tk::end; next()) {
      if (t.type == tk::lparen) depth++;
      if (t.type == tk::rparen && --depth == 0) {
        next();
        return true;
      }
    }
    return false;
  }
  // Conditions and lists to the end: operands, operators and clause words,
  // never two words in a row nor prose punctuation.
  bool expression() {
    bool word = false;
    while (!at_end()) {
      if (t.type == tk::lparen) {
        if (!balanced()) return false;
        word = false;
        continue;
      }
      if (t.type == tk::other || t.type == tk::rparen || (t.type == tk::string && (t.tflags & T_OPEN)) ||
          (t.type == tk::word && word))
        return false;
      word = t.type == tk::word;
      next();
    }
    return true;
  }
};


// WHERE, GROUP BY, ORDER BY, HAVING, LIMIT and what they hold, or nothing.
bool statement_tail(statement_cursor &c) {
  if (c.at_end()) return true;
  if (!c.any_of({"where", "group", "order", "having", "limit"})) return false;
  c.next();
  return c.t.type != tk::end && c.expression();
}

// From SELECT: its list, then FROM names and the tail; with no FROM, the
// list must hold what only SQL selects (a call, a variable, current_user).
bool select_statement(statement_cursor &c) {
  c.next();
  if (c.any_of({"distinct", "all"})) c.next();
  bool sql_only = false;
  for (;;) {
    const token item = c.t;
    if (item.type == tk::arith && (item.tflags & T_STAR)) {
      c.next();
    } else if (item.type == tk::number || item.type == tk::string || item.type == tk::variable) {
      sql_only = sql_only || item.type == tk::variable;
      c.next();
    } else if (item.type == tk::function) {
      sql_only = true;
      c.next();
      if (c.t.type == tk::lparen && !c.balanced()) return false;
    } else if (item.type == tk::lparen) {
      sql_only = true;
      if (!c.balanced()) return false;
    } else if (item.type != tk::word || !c.name()) {
      return false;
    }
    if (c.take("as") && !c.name()) return false;
    if (c.t.type != tk::comma) break;
    c.next();
  }
  if (c.at_end()) return sql_only;
  return c.take("from") && c.names() && statement_tail(c);
}

bool whole_statement(std::string_view text) {
  statement_cursor c(text);
  if (c.is("select")) return select_statement(c);
  if (c.take("insert")) {
    if (!c.take("into") || !c.name()) return false;
    if (c.t.type == tk::lparen && !c.balanced()) return false;
    if (c.is("select")) return select_statement(c);
    if (!c.take("values")) return false;
    do {
      if (c.t.type != tk::lparen || !c.balanced()) return false;
    } while (c.t.type == tk::comma && (c.next(), true));
    return c.at_end();
  }
  if (c.take("update")) {
    if (!c.name() || !c.take("set")) return false;
    do {
      if (!c.name() || !c.take("=")) return false;
      c.next();  // the value
    } while (c.t.type == tk::comma && (c.next(), true));
    return statement_tail(c);
  }
  if (c.take("delete")) return c.take("from") && c.name() && statement_tail(c);
  if (c.take("drop")) {
    if (!c.object_kind()) return false;
    if (c.take("if") && !c.take("exists")) return false;
    if (!c.names()) return false;
    if (c.any_of({"cascade", "restrict"})) c.next();
    return c.at_end();
  }
  // TRUNCATE with its TABLE: truncate names is how prose asks for it.
  if (c.take("truncate")) return c.take("table") && c.name() && c.at_end();
  if (c.take("create")) {
    if (c.take("or") && !c.take("replace")) return false;
    if (c.any_of({"temporary", "temp", "unique"})) c.next();
    if (!c.object_kind()) return false;
    if (c.take("if") && !(c.take("not") && c.take("exists"))) return false;
    if (!c.name()) return false;
    if (c.is("as")) return true;
    if (c.t.type == tk::lparen && !c.balanced()) return false;
    return c.expression();
  }
  if (c.take("alter")) {
    return c.object_kind() && c.name() && c.any_of({"add", "drop", "alter", "rename", "modify", "change", "owner", "set"});
  }
  if (c.take("copy")) {
    if (!c.name()) return false;
    if (c.t.type == tk::lparen && !c.balanced()) return false;
    if (!c.take("from") && !c.take("to")) return false;
    return (c.t.type == tk::string && !(c.t.tflags & T_OPEN)) || c.any_of({"stdin", "stdout", "program"});
  }
  const bool grant = c.is("grant");
  if (grant || c.is("revoke")) {
    c.next();
    if (c.take("all")) {
      c.take("privileges");
    } else {
      do {
        if (!c.any_of({"select", "insert", "update", "delete", "usage", "execute", "references", "trigger",
                       "create", "connect", "temporary", "truncate", "alter", "drop"}))
          return false;
        c.next();
      } while (c.t.type == tk::comma && (c.next(), true));
    }
    if (!c.take("on")) return false;
    c.object_kind();
    if (!c.name() || !c.take(grant ? "to" : "from") || !c.names()) return false;
    return c.at_end() || (c.take("with") && c.take("grant") && c.take("option") && c.at_end());
  }
  return false;
}

bool read_all(std::string_view text, bool more_follows) {
  // The string contexts first: they lex only what follows the first quote
  // of their kind, where a break-out refuses, so an injection is mostly
  // found before the whole text is read as it stands.
  for (const sql_context c : {sql_context::single_quote, sql_context::double_quote, sql_context::as_is})
    if (read_as(text, c, more_follows)) return true;
  return false;
}

// Some applications turn the look-alikes of the apostrophe into one before
// the value reaches a query: ′ (U+2032), ’ (U+2019), ‘ (U+2018), ʼ (U+02BC)
// and ＇ (U+FF07). A text holding one is read a second time with them
// folded, in chunks of a stack buffer, each starting a little before a
// look-alike. Only as if it followed an opening ': there a folded quote is
// a break-out; as it stands or after a ", it would only open a string where
// the text read unfolded has a word, an operand all the same.
constexpr int FOLD_BUFFER = 4096;
constexpr int FOLD_BEFORE = 256;  // read before the look-alike a chunk starts at
constexpr int FOLD_AFTER = 512;   // a chunk's end that the next one reads again

// The length of the look-alike at p; 0 if none; -1 if the bytes up to n
// may still become one.
int lookalike_at(const unsigned char *s, int p, int n) {
  const unsigned char c = s[p];
  if (c != 0xe2 && c != 0xca && c != 0xef) return 0;
  const unsigned char want[3] = {c, static_cast<unsigned char>(c == 0xe2 ? 0x80 : 0xbc), 0};
  const int len = c == 0xca ? 2 : 3;
  for (int k = 1; k < len; k++) {
    if (p + k >= n) return -1;
    const unsigned char b = s[p + k];
    if (k == 1 && b != want[1]) return 0;
    if (k == 2 && !(c == 0xe2 ? b == 0x98 || b == 0x99 || b == 0xb2 : b == 0x87)) return 0;
  }
  return len;
}

bool read_folded(std::string_view text, bool more_follows) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const int n = static_cast<int>(text.size());
  char buf[FOLD_BUFFER];
  int from = 0;
  for (;;) {
    int q = from;
    while (q < n && lookalike_at(s, q, n) <= 0) q++;
    if (q >= n) return false;
    int a = 0;
    if (q > FOLD_BEFORE) {
      // From just after a space, as a text of its own would start.
      a = q - FOLD_BEFORE;
      while (a < q && !space(s[a])) a++;
      if (a == q) a = q - FOLD_BEFORE;
    }
    const int e = std::min(n, a + FOLD_BUFFER);
    const bool more = more_follows || e < n;
    int len = 0;
    for (int p = a; p < e;) {
      const int l = lookalike_at(s, p, e);
      // Cut before a look-alike the chunk's end may have split: what is
      // read is then a prefix of the folded text.
      if (l < 0 && more) break;
      if (l > 0) {
        buf[len++] = '\'';
        p += l;
      } else {
        buf[len++] = static_cast<char>(s[p++]);
      }
    }
    if (read_as(std::string_view(buf, static_cast<size_t>(len)), sql_context::single_quote, more)) return true;
    if (e == n) return false;
    from = e - FOLD_AFTER;
  }
}

}  // namespace

detect_result detect_sql(std::string_view text, bool more_follows) {
  if (read_all(text, more_follows)) return detect_result::attack;
  if (!more_follows && whole_statement(text)) return detect_result::attack;
  const void *d = text.data();
  const size_t n = text.size();
  if ((memchr(d, 0xe2, n) || memchr(d, 0xca, n) || memchr(d, 0xef, n)) && read_folded(text, more_follows))
    return detect_result::attack;
  return detect_result::pass;
}
