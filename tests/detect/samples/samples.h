#pragma once
// The attack and look-alike samples of this folder, decoded, with the
// verdict each line should get: refused for the attack files, passed for
// the look-alikes, except for the lines listed below with the reason.

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace samples {

struct line {
  std::string raw;   // percent-encoded, as in the file
  std::string text;  // decoded once
  bool attack;       // the verdict expected
  const char *why;   // why it differs from its file, or null
};

struct exception {
  std::string_view text;  // decoded
  const char *why;
};

// Attack lines that the detectors pass: not an injection into SQL or HTML
// once decoded, or cut short before what runs.
constexpr exception PASSED_ATTACKS[] = {
    {"*(|(objectclass=*))", "an LDAP filter, not SQL"},
    {"*(|(mail=*))", "an LDAP filter, not SQL"},
    {"(||6)", "an operator and a number: no clause, no statement"},
    {"21 %", "a number and a percent sign"},
    {" 'sleep 50'", "a quoted shell command: in SQL a string"},
    {" $(sleep 50)", "shell command substitution, not SQL"},
    {",@variable", "a variable name alone changes no query"},
    {"@variable", "a variable name alone changes no query"},
    {"order by", "the clause words with nothing to order by"},
    {" -- &password=", "a comment in a number context, with no break-out before it"},
    {"&apos; OR", "an HTML character reference, which SQL never decodes"},
    {"sqlvuln;", "a word and a semicolon"},
    {"<>\"'%;)(&+", "a probe of special characters: no clause follows any quote"},
    {"SRC=&#10<IMG 6;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;&#101;&#114;&#116;&#40;&#39;"
     "&#88;&#83;&#83;&#39;&#41;>",
     "the references form an attribute name of an image without src: nothing runs"},
    {"exp/*<XSS STYLE='no\\xss:noxss(\"*//*\");", "cut short: its style holds no expression"},
    {"<br><br><br><br><br><br><br><br><br><br>",
     "line breaks without a handler or script: refusing them would refuse every harmless tag"},
};

// Look-alikes that the SQL detector refuses.
constexpr exception REFUSED_LOOKALIKES[] = {
    {"FOO BAR'# BLAH",
     "a quote closed and then '#': exactly how a MySQL comment cuts the rest of a query (admin'#)"},
};

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

inline std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <size_t N>
const char *find(const exception (&list)[N], std::string_view text) {
  for (const exception &e : list)
    if (e.text == text) return e.why;
  return nullptr;
}

// The lines of one file (sqli.txt, xss.txt or benign.txt).
inline std::vector<line> load(const std::string &name) {
  std::ifstream in(std::string(BRONDELL_SOURCE_DIR) + "/tests/detect/samples/" + name);
  const bool attacks = name != "benign.txt";
  std::vector<line> out;
  for (std::string raw; std::getline(in, raw);) {
    if (raw.empty()) continue;
    line l{raw, decode(raw), attacks, nullptr};
    l.why = attacks ? find(PASSED_ATTACKS, l.text) : find(REFUSED_LOOKALIKES, l.text);
    if (l.why) l.attack = !attacks;
    out.push_back(l);
  }
  return out;
}

inline std::vector<line> load_all() {
  std::vector<line> all;
  for (const char *f : {"sqli.txt", "xss.txt", "benign.txt"}) {
    std::vector<line> part = load(f);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace samples
