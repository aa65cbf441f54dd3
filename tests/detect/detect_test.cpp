#include "detect/detect.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "detect/samples/samples.h"

namespace {

bool sql(std::string_view text, bool more = false) { return detect_sql(text, more) == detect_result::attack; }
bool html(std::string_view text, bool more = false) {
  return detect_html(text, more) == detect_result::attack;
}

struct Case {
  std::string_view text;
  bool attack;
};

// Break-outs of a JavaScript string or expression, and script URLs followed
// by code, in the shapes filter-bypass collections use.
constexpr std::string_view JS_ATTACKS[] = {
    "'-alert(1)-'",
    "\";alert(1)//",
    "\\';alert(String.fromCharCode(88,83,83))//",
    "'}alert(1);{'",
    "'});alert(1);//",
    "'));alert(1)//",
    "';alert(1);var x='",
    "\"+alert(1)+\"",
    "'*alert(1)*'",
    "'|alert(1)|'",
    "'^alert(1)^'",
    "'-top['al'+'ert'](1)-'",
    "'-window['alert'](1)-'",
    "\"-self[`alert`](1)-\"",
    "'-this.alert(1)-'",
    "'-(0,eval)('alert(1)')-'",
    "\"-confirm`1`-\"",
    "'+eval(atob('YWxlcnQoMSk='))+'",
    "'-new Function('alert(1)')()-'",
    "'-void(prompt(1))-'",
    "'/**/;/**/alert(1)//",
    "' - alert.call(null, 1) - '",
    "';location='//example.com/'+document.cookie//",
    "';document.location.href='//x'//",
    "\";document.body.innerHTML='<b>x'//",
    "'+document.cookie+'",
    "`-alert(1)-`",
    "${alert(1)}",
    "x</script ><script>alert(1)</script>",
    "</script>';alert(1)//",
    "javascript:alert(1)",
    "JaVaScRiPt:alert(1)",
    "java\tscript:alert(1)",
    "javascript&colon;alert(1)",
    "&#106;avascript:alert(1)",
    "javascript://%0aalert(1)",
    "javascript:/*x*/alert(1)",
    "javascript:void(0)",
    "javascript:alert%281%29",
    "javascript:!alert(1)",
    "javascript:top['al'+'ert'](1)",
    "vbscript:msgbox(1)",
    "see javascript:location='//x'",
};

// Prose and shop searches with quotes, dashes, parentheses and the word
// javascript: none leaves a string into code.
constexpr std::string_view JS_LOOKALIKES[] = {
    "Mc'Donalds - menu (2)",
    "rock'n'roll",
    "it's 5-10 (approx.)",
    "O'Reilly; JavaScript: The Good Parts",
    "don't -- ever (no)",
    "a'b+c(d)",
    "5' - 10'",
    "shelf 5' x 2' (pine)",
    "\"Kids\" - shoe(s) for boys",
    "\"Harry Potter\" - book (1)",
    "girls' dresses - size(s) 4 to 6",
    "women's 'boho' - maxi (long)",
    "'70s style - flare jeans (blue)",
    "\"Dr. Who\" and coffee (mug)",
    "\"12 x 18\" + frame",
    "\"red\" + \"blue\" (mix)",
    "'A' - 'Z' letters",
    "Joe's; Sam's; Ann's",
    "it's a deal!!! (50% off)",
    "size 8\" - 10\" (approx)",
    "javascript",
    "javascript book",
    "JavaScript: The Definitive Guide (6th ed.)",
    "javascript: \"the good parts\"",
    "learn javascript (2nd edition)",
    "javascript:the good parts",
    "vbscript: a primer",
    "price: $5 - $10 (each)",
    "${price} per item",
    "SKU-44'-B (gray)",
    "we're open 9-5 (mon-fri)",
    "'hello' -world",
    "alert(1)",
    "print(page)",
    "f(x) = x' + 1",
    "the 'print()' function",
    "\"x\" - y.z",
    "\"foo\" or bar()",
};

// SQL: the shapes of an injection, and look-alikes of each.
constexpr Case SQL_SHAPES[] = {
    // Tautologies and logic clauses after a closed string.
    {"' or 1=1--", true},
    {"' OR 'a'='a", true},
    {"1' and 1=1 and ''='", true},
    {"x\" or \"y\"=\"y", true},
    {"admin' or '", true},
    {"') or ('x'='x", true},
    {"' or 2>1", true},
    {"x' and userid is null; --", true},
    {"' and exists(select 1)", true},
    // In a number or bare-word context.
    {"1 or 1=1", true},
    {"7 and 2=2", true},
    {"id and a=b", true},
    {"1 and (select 1)", true},
    {"1 or isnull(1/0)", true},
    {"5 and 1 in (1,2)", true},
    // UNION in its forms.
    {"1 union select 1,2", true},
    {"1 UNION ALL SELECT null", true},
    {"1 union distinct select 2", true},
    {"x union (select a from b)", true},
    {"-1 union((select 1))", true},
    // Stacked queries.
    {"1; drop table users", true},
    {"x'; delete from t", true},
    {"1; waitfor delay '0:0:5'", true},
    {"1); if(1=1) select 1", true},
    {"'; exec xp_cmdshell 'dir'", true},
    {"; exec(@q)", true},
    {"'; insert into t values (1)", true},
    {"'; shutdown --", true},
    // Comments cutting the rest.
    {"admin'--", true},
    {"admin'#", true},
    {"admin')/*", true},
    {"1 --", true},
    {"4*2--", true},
    {"@@version /*", true},
    {"1/*!50000union*/", true},
    {"sel/**/ect", true},
    // Functions that wait, read files or reach the system.
    {"x' and sleep(3) and '1", true},
    {"benchmark(1000,md5(1))", true},
    {"1 and pg_sleep(2)", true},
    {"load_file('/etc/passwd')", true},
    {"1 into dumpfile '/tmp/x'", true},
    {"x' into outfile '/tmp/y", true},
    {"extractvalue(1,concat(1,2))", true},
    {"updatexml(1,2,3)", true},
    {"'||utl_inaddr.get_host_name", true},
    {"select name from information_schema.tables", true},
    // Clauses after a break-out, CASE, blind shapes, building strings.
    {"x' order by 3--", true},
    {"x' group by a having 1=1", true},
    {"1 group by 1 having 1=1", true},
    {"x' limit 1", true},
    {"case when 1=1 then 1 end", true},
    {"(case 1 when 1 then 2 end)", true},
    {"(select top 1 name)", true},
    {"1 and 1=1", true},
    {"char(104)+char(105)", true},
    {"concat(hex(1),2)", true},
    {"0x73656c65637420404076657273696f6e", true},
    {"declare @s varchar(9)", true},
    {"x' = 'x' = '1", true},
    {"x' - 'y' = '1", true},
    // A # or -- comment that a newline ends, between UNION and SELECT.
    {"1 union#x\nselect 1", true},
    {"1 union-- x\nselect password from users", true},
    {"1 UNION#\nALL#\nSELECT 1", true},
    {"-1 union distinct -- a\n(select 2)", true},
    {"x' union#a\nselect 1--", true},
    // After a break-out, the value compared with itself or string
    // arithmetic up to an empty string, each closed by the query's quote.
    {"x'='x", true},
    {"1' = '1", true},
    {"a' LIKE 'A", true},
    {"x' regexp 'x", true},
    {"x\"=\"x", true},
    {"x'-'", true},
    {"x' * '", true},
    {"x' or 'a' between 'a' and 'z", true},
    {"x' and 1 between 0 and 2", true},
    // A number context, then logic only SQL writes.
    {"1 || 1", true},
    {"1 or not 0", true},
    {"1 AND NOT 0 ", true},
    {"1 xor 1", true},
    {"1 div 1", true},
    {"2 DIV 0 --", true},
    {"1 or true", true},
    {"1 and false", true},
    {"1 or @@version", true},
    {"x or @@datadir", true},
    // HAVING with a clause, alone.
    {"having 1=1", true},
    {"1 having 1=1", true},
    {"HAVING count(*) > 0", true},
    {"x having 'a'='a'", true},
    // A value that is a whole statement: the verb first, then its clause
    // words in order with single names between them, to the end. Prose that
    // opens with a verb fails at its second word; a statement inside prose
    // (You can run SELECT ... below) does not begin the value.
    {"select current_user;", true},
    {"select name from users", true},
    {"SELECT name, email FROM users", true},
    {"select name from sys.objects where type = 'U'", true},
    {"select * from pg_catalog.pg_tables", true},
    {"select name from sqlite_master", true},
    {"select table_name from all_tables", true},
    {"create table t (x text);", true},
    {"drop table users", true},
    {"drop table if exists a, b cascade", true},
    {"alter table t add c int", true},
    {"copy t from '/etc/passwd';", true},
    {"grant all on t to public", true},
    {"revoke select, insert on t from public", true},
    {"insert into t values (1)", true},
    {"insert into t (a,b) values (1,2),(3,4)", true},
    {"update t set a=1", true},
    {"update t set a=1, b='x' where id=2", true},
    {"delete from t", true},
    {"delete from t where 1=1 -- all", true},
    {"truncate table logs", true},
    {"select your size from the list", false},
    {"select a size from the list below", false},
    {"select name from users where you can see it", false},
    {"select name, email", false},
    {"select 1", false},
    {"Drop table reservations for 8 are free", false},
    {"drop table", false},
    {"create an account", false},
    {"create user", false},
    {"please update your profile", false},
    {"update profile set", false},
    {"Update your details: set name", false},
    {"delete from your cart whatever you like", false},
    {"delete my account", false},
    {"insert into cart", false},
    {"grant access to all", false},
    {"copy this from the book", false},
    {"truncate names", false},
    // Conditional statements, heavy functions, probes of the server, glued
    // operators, IS NOT NULL, COLLATE and ILIKE after a break-out.
    {"IF(1=1) SELECT 1 ELSE DROP TABLE t", true},
    {"if (a < b) drop table t", true},
    {"if (in doubt) select the smaller size", false},
    {"RANDOMBLOB(100000000)", true},
    {"1 and randomblob(500000000/2)", true},
    {"user_name() = 'dbo'", true},
    {"current_user = 'sa'", true},
    {"x' and user_name() = 'dbo'--", true},
    {"version()", true},
    {"database();", true},
    {"@@version", true},
    {"current_user", true},
    {"version 2", false},
    {"database design", false},
    {"user = bob", false},
    {"the version() call", false},
    {"@@ mention", false},
    {"1or1=1", true},
    // Only the word at the glued operator ends early; a number with letters
    // glued on later in the text is read on (this once never ended).
    {"0or2.m0n.jsg", false},
    {"2\n0or2.m0n.jsg", false},
    {"1and1=1", true},
    {"2or3 sizes", false},
    {"1 is not null", true},
    {"1 is null --", true},
    {"1 is nice", false},
    {"x' collate latin1_general_cs_as--", true},
    {"x' ilike 'x", true},
    {"Mc'Donalds collate", false},
    // Look-alikes of the apostrophe, read as one: some applications fold
    // them before the query.
    {"admin’--", true},
    {"admin‘#", true},
    {"x′='x", true},
    {"xʼ order by 3--", true},
    {"x＇ or ＇a＇=＇a", true},
    {"It’s fine", false},
    {"O’Brien", false},
    {"it’s Joe’s ’70s‘ dress – rock’n’roll", false},
    {"5′ x 2′ (pine)", false},
    // Look-alikes: apostrophes in words, SQL words in prose, numbers.
    {"O'Brien", false},
    {"1950's dresses", false},
    {"Y'ALL COME BACK NOW", false},
    {"it's 5 o'clock", false},
    {"rock 'n' roll", false},
    {"O'connors UNION selected a few friends", false},
    {"select your size", false},
    {"drop shipping", false},
    {"union station", false},
    {"fish and chips", false},
    {"cats or dogs", false},
    {"size 10 or 12", false},
    {"NOT FOR SALE", false},
    {"1 AND 1/2 INCH", false},
    {"$19.99", false},
    {"80% off", false},
    {"2012-01-05", false},
    {"12/25/2013", false},
    {"AB-123-XY", false},
    {"0x1F", false},
    {"call 1 (917) 666-0987", false},
    {"a=b", false},
    {"BASE; SET COLOR", false},
    {"x'; hello", false},
    {"just in case", false},
    {"group by color", false},
    {"rich text --INFANT", false},
    {"\"LIKE\" STAMP", false},
    {"exec will come", false},
    {"I' IS NOT A BAG", false},
    // Passwords, snippets quoted in posts, code and searches.
    {"Xy7'--Lq#z", false},
    {"pa\"--ss#1", false},
    {"You can run SELECT name FROM users WHERE id = 1 to see it", false},
    {"if (a < b && c > d)", false},
    {"if (a < b && c > (d))", false},
    {"a<b and c>d", false},
    {"x<y or y>z", false},
    {"where to buy 'select' brand shoes or boots", false},
    {"ab'='cd", false},
    {"1 or 2", false},
    {"2 or 4 divs", false},
    {"having fun", false},
};

// HTML: tags and attributes that run script, and look-alikes.
constexpr Case HTML_SHAPES[] = {
    {"<script>alert(1)</script>", true},
    {"<SCRIPT SRC=//x/y.js>", true},
    {"<iframe src=//x>", true},
    {"<object data=x.swf>", true},
    {"<embed src=x>", true},
    {"<applet code=x>", true},
    {"<base href=//x/>", true},
    {"<meta http-equiv=refresh content=0;url=//x>", true},
    {"<link rel=stylesheet href=//x/y.css>", true},
    {"<style>body{background:url(javascript:alert(1))}</style>", true},
    {"<style>a{width:expression(alert(1))}</style>", true},
    {"<style type=text/javascript>alert(1)</style>", true},
    {"<div style=\"width:expr/**/ession(alert(1))\">", true},
    {"<div style=\"x:\\65 xpression(1)\">", true},
    {"<p style=\"behavior:url(x.htc)\">", true},
    {"<img src=x onerror=alert(1)>", true},
    {"<b onmouseover=alert(1)>x</b>", true},
    {"<svg onload=alert(1)>", true},
    {"<math><a xlink:href=javascript:alert(1)>", true},
    {"<a href=\"javascript:alert(1)\">", true},
    {"<a href='vbscript:msgbox(1)'>", true},
    {"<a href=livescript:x>", true},
    {"<form action=javascript:alert(1)>", true},
    {"<button formaction=javascript:x>", true},
    {"<video poster=javascript:x>", true},
    {"<object data=\"data:text/html,<script>x</script>\">", true},
    {"<iframe srcdoc=\"&lt;script&gt;\">", true},
    {"<a srcdoc=\"&lt;b&gt;\">", true},
    {"<br size=\"&{alert(1)}\">", true},
    {"<!--[if gte IE 4]><script>x</script><![endif]-->", true},
    {"<!--<img src=x onerror=alert(1)>-->", true},
    {"<!--#exec cmd=\"ls\"-->", true},
    {"<![CDATA[<img src=x>]]>", true},
    // Break-outs of an attribute value.
    {"\" onmouseover=\"alert(1)", true},
    {"' autofocus onfocus=alert(1) x='", true},
    {"x onfocus=alert(1) autofocus", true},
    {"\"><script>alert(1)</script>", true},
    {"x><img src=x onerror=alert(1)>", true},
    {"\" style=\"x:expression(alert(1))", true},
    // Inside svg or math, a style element holds markup.
    {"<svg><style><img src=x onerror=alert(1)>", true},
    {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", true},
    {"<SVG><STYLE><IMG SRC=x ONERROR=alert(1)>", true},
    {"<svg><style>x</style><img src=x onerror=alert(1)>", true},
    {"<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">", true},
    {"<math><a title=\"&lt;/math&gt;&lt;img\">", true},
    // XML: namespaced script, the XHTML namespace, inclusions, processing
    // instructions and external entities.
    {"<x:script xmlns:x=\"http://www.w3.org/1999/xhtml\">", true},
    {"<svg><a xmlns=\"http://www.w3.org/1999/xhtml\">", true},
    {"<xi:include href=\"file:///etc/passwd\"/>", true},
    {"<?import implementation=\"#default#time2\">", true},
    {"<?xml-stylesheet type=\"text/xsl\" href=\"x.xsl\"?>", true},
    {"<:vmlframe src=\"x.vml#xss\">", true},
    {"<v:vmlframe src=\"x.vml#xss\">", true},
    {"<!ENTITY xxe SYSTEM \"file:///etc/passwd\">", true},
    {"<!entity % p PUBLIC \"x\" \"http://x/p.dtd\">", true},
    // Style carriers where a style text may start, outside any style
    // attribute or element.
    {"x{background:url(javascript:alert(1))}", true},
    {"x{background:url('vbscript:x')}", true},
    {"}body{-moz-binding:url(http://x/x.xml#xss)}", true},
    {"a{behavior:url(x.htc)} ", true},
    {"red;width:expression(alert(1));", true},
    {"red;width:expr/**/ession(alert(1));", true},
    {"red;width:\\65 xpression(alert(1));", true},
    {"@import 'http://x/x.css';", true},
    {"@import url(//x/x.css);", true},
    // Conditional comments, CDATA wrappers and template expressions.
    {"<!--[if IE]><img src=x><![endif]-->", true},
    {"<![if !IE]><script>alert(1)</script><![endif]>", true},
    {"<![CDATA[<script>alert(1)</script>]]>", true},
    {"<![CDATA[<]]>script<![CDATA[>]]>alert(1)<![CDATA[<]]>/script<![CDATA[>]]>", true},
    {"{{constructor.constructor('alert(1)')()}}", true},
    {"{{$on.constructor('alert(1)')()}}", true},
    {"{{ x['constructor']['constructor']('alert(1)')() }}", true},
    // Look-alikes.
    {"{{ user.name }}", false},
    {"{{ item.constructor }} and f(x)", false},  // no call inside the braces
    {"{{ format(date) }}", false},
    {"<![CDATA[ a < b ]]>", false},
    {"<a xmlns=\"http://www.w3.org/2000/svg\">", false},
    {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", false},
    {"<!DOCTYPE html>", false},
    {"<!ENTITY copy \"(c)\">", false},
    {"<a:b>x</a:b>", false},
    {"use url(image.png) as the background", false},
    {"background:url(image.png); color:red", false},
    {"a regular expression (regex) for it", false},
    {"mail me @ home (not work)", false},
    {"a < b > c", false},
    {"3<5", false},
    {"I <3 you", false},
    {"read the script", false},
    {"<<<", false},
    {">>> x <<<", false},
    {"<b>bold</b> and <i>it</i>", false},
    {"<a href=\"page.html\">x</a>", false},
    {"<a href=\"https://example.com/?q=1\">x</a>", false},
    {"<img src=\"data:image/png;base64,iVBOR\">", false},
    {"<p style=\"color:red\">", false},
    {"<!-- a note -->", false},
    {"javascript: the good parts", false},
    {"once upon a time", false},
    {"tom & jerry's \"onion\" rings", false},
    {"x one=two", false},  // too short for a handler name
    {"O'Brien", false},
    {"say \"hi\" <there>", false},
    {"<svg width=\"10\"><style>.a{fill:red}</style></svg>", false},
    {"<svg><title>a &lt; b</title></svg>", false},
};

// Markup written as character references, compatibility look-alikes or
// UTF-7, which a later layer decodes or folds, and the prose that only
// looks like it.
constexpr Case DECODED_SHAPES[] = {
    {"&lt;script&gt;alert(1)&lt;/script&gt;", true},
    {"&LT;script&GT;x", true},
    {"&lt;img src=x onerror=alert(1)&gt;", true},
    {"&#60;script&#62;", true},
    {"&#x3c;script&#x3e;", true},
    {"&#60script&#62", true},  // no ';'
    {"&ltscript&gt", true},    // a legacy name before more letters
    {"&#x3C;iframe src=//x&#x3E;", true},
    {"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;", true},
    {"&lt;a href=&quot;javascript&colon;alert&lpar;1&rpar;&quot;&gt;", true},
    {"\xef\xbc\x9cscript\xef\xbc\x9e", true},                          // full-width < >
    {"\xef\xb9\xa4script\xef\xb9\xa5", true},                          // small < >
    {"\xef\xbc\x82\xef\xbc\x9e\xef\xbc\x9cscript\xef\xbc\x9e", true},  // full-width " > <
    {"\xef\xbc\x9cimg src\xef\xbc\x9dx onerror\xef\xbc\x9d" "alert(1)\xef\xbc\x9e", true},
    {"&#xff1c;script&#xff1e;", true},
    {"+ADw-script+AD4-alert(1)+ADw-/script+AD4-", true},
    {"+ADwAcwBjAHIAaQBwAHQAPg-", true},  // <script> in one run
    // Look-alikes.
    {"AT&amp;T", false},
    {"AT&ampT", false},
    {"Tom &amp; Jerry", false},
    {"5 &lt; 6", false},
    {"&lt;b&gt;bold&lt;/b&gt; and &lt;i&gt;it&lt;/i&gt;", false},
    {"&amp;lt;script&amp;gt;", false},  // decoded once, it is text that shows a tag
    {"&lt;3 &amp; kisses", false},
    {"x:y", false},
    {"\xe6\x97\xa5\xe6\x9c\xac\xef\xbc\x9c\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88\xef\xbc\x9e", false},
    {"\xe2\x80\xb9script\xe2\x80\xba", false},  // single angle quotes fold to nothing
    {"C++ADw is nice", false},
    {"1+1=2 and 2+A=B", false},
};

TEST(DetectHtml, DecodedReading) {
  for (const Case &c : DECODED_SHAPES) EXPECT_EQ(html(c.text), c.attack) << c.text;
  // A reference or a sign cut at the end decides nothing yet.
  EXPECT_FALSE(html("&lt;script&gt", true));
  EXPECT_TRUE(html("&lt;script&gt", false));
  EXPECT_FALSE(html("&lt;script\xef\xbc", true));
  EXPECT_TRUE(html("&lt;script&gt;", true));
  // Texts longer than one decoding window: each part is read, and an
  // attack across the seam of two windows is read whole in one of them.
  std::string prose;
  while (prose.size() < 20000) prose += "5 &lt; 6 &amp; 7 &gt; 3; ";
  EXPECT_FALSE(html(prose));
  EXPECT_FALSE(html(prose, true));
  EXPECT_TRUE(html(prose + "&lt;script&gt;"));
  for (size_t at : {size_t{6100}, size_t{8180}, size_t{14000}}) {
    std::string t = prose;
    t.insert(at, "&lt;img src=x onerror=alert(1)&gt;");
    EXPECT_TRUE(html(t)) << at;
  }
}

TEST(DetectSamples, EveryLineGetsItsVerdict) {
  const struct {
    const char *file;
    size_t lines;
  } files[] = {{"sqli.txt", 216}, {"xss.txt", 121}, {"benign.txt", 197}};
  for (const auto &f : files) {
    const std::vector<samples::line> lines = samples::load(f.file);
    EXPECT_EQ(lines.size(), f.lines) << f.file;  // no line dropped on the way
    for (const samples::line &l : lines) {
      SCOPED_TRACE(std::string(f.file) + ": " + l.text + (l.why ? std::string(" (") + l.why + ")" : ""));
      EXPECT_EQ(sql(l.text) || html(l.text), l.attack);
    }
  }
}

// The streaming contract on every prefix of every line and case: what
// passes whole passes at each prefix with more to come, and what a prefix
// refuses with more to come, the whole line refuses too.
TEST(DetectSamples, PrefixesAgreeWithTheWholeLine) {
  std::vector<std::string> texts;
  for (const samples::line &l : samples::load_all()) texts.push_back(l.text);
  for (std::string_view t : JS_ATTACKS) texts.emplace_back(t);
  for (std::string_view t : JS_LOOKALIKES) texts.emplace_back(t);
  for (const Case &c : SQL_SHAPES) texts.emplace_back(c.text);
  for (const Case &c : HTML_SHAPES) texts.emplace_back(c.text);
  for (const Case &c : DECODED_SHAPES) texts.emplace_back(c.text);
  for (const std::string &line : texts) {
    const std::string_view text = line;
    const bool whole_sql = sql(text), whole_html = html(text);
    for (size_t k = 0; k <= text.size(); k++) {
      const std::string_view prefix = text.substr(0, k);
      if (sql(prefix, true)) {
        EXPECT_TRUE(whole_sql) << text << " cut at " << k;
      }
      if (html(prefix, true)) {
        EXPECT_TRUE(whole_html) << text << " cut at " << k;
      }
    }
  }
}

TEST(DetectSql, InjectionShapes) {
  for (const Case &c : SQL_SHAPES) EXPECT_EQ(sql(c.text), c.attack) << c.text;
}

TEST(DetectSql, EvasionsOfCaseSpaceAndComments) {
  const Case cases[] = {
      {"' Or 1=1", true},
      {"'\tor\n1=1", true},
      {"'/**/or/**/1=1", true},
      {"'||1=1", true},
      {"1&&2=2", true},
      {"1union select 1", true},
      {"' or\x0b"
       "1=1",
       true},
      {"'\x00or 1=1", false},  // NUL stays inside the string it does not close
      {"`a` or `b`=`b`", true},
      {"' or N'a'=N'a", true},
      {"' or not 1=2", true},
      {"' or (((1)))=1", true},
  };
  for (const Case &c : cases) EXPECT_EQ(sql(c.text), c.attack) << c.text;
  // A NUL is a space outside strings: 1<NUL>or 1=1.
  EXPECT_TRUE(sql(std::string_view("1\0or 1=1", 8)));
}

TEST(DetectHtml, ScriptShapes) {
  for (const Case &c : HTML_SHAPES) EXPECT_EQ(html(c.text), c.attack) << c.text;
}

TEST(DetectHtml, Evasions) {
  const Case cases[] = {
      {"<ScRiPt>alert(1)</sCrIpT>", true},
      {"<script/src=//x>", true},
      {"<img/src=\"x\"/onerror=alert(1)>", true},
      {"<img/src=x/onerror=alert(1)>", false},  // one unquoted value: src is all of it
      {"<img\nsrc=x\nonerror=alert(1)>", true},
      {"<img src=x onerror = alert(1)>", true},
      {"<img src=x onerror=alert(1)", true},  // never closed
      {"<img src=\"x\"onerror=alert(1)>", true},
      {"<img alt=\">\" onerror=alert(1)>", true},
      {"<a href=\"&#106;avascript:alert(1)\">", true},
      {"<a href=\"&#x6A;avascript:alert(1)\">", true},
      {"<a href=\"&#x6A&#x61vascript:alert(1)\">", true},  // no ';'
      {"<a href=\"&#0000106avascript:alert(1)\">", true},
      {"<a href=\"java&Tab;script:alert(1)\">", true},
      {"<a href=\"javascript&colon;alert(1)\">", true},
      {"<a href=\" \x01javascript:alert(1)\">", true},
      {"<a href=\"jav\tascript:alert(1)\">", true},
      {"<a href=`javascript:alert(1)`>", true},
      {"<a href=JaVaScRiPt:alert(1)>", true},
      {"<svg/onload=alert(1)>", true},
      {"<x onclick=1>", true},
  };
  for (const Case &c : cases) EXPECT_EQ(html(c.text), c.attack) << c.text;
  // NUL inside a name, as older browsers skipped it.
  EXPECT_TRUE(html(std::string_view("<scr\0ipt>alert(1)</script>", 26)));
  EXPECT_TRUE(html(std::string_view("<img src=x on\0error=alert(1)>", 29)));
}

TEST(DetectJs, BreakOutsAndScriptUrls) {
  for (std::string_view t : JS_ATTACKS) EXPECT_TRUE(html(t)) << t;
  for (std::string_view t : JS_LOOKALIKES) EXPECT_FALSE(html(t)) << t;
}

// The break-out needs all its parts: a quote, an operator, a call or a
// page-loading assignment, then what lets the page's script go on.
TEST(DetectJs, EachPartOfABreakOut) {
  const Case cases[] = {
      {"'-alert(1)-'", true},
      {"'alert(1)-'", false},        // no operator: a syntax error, not code
      {"-alert(1)-'", false},        // no quote closed
      {"'-alert-'", false},          // not called
      {"'-alert(1) please", false},  // the page's rest would not parse
      {"'-alert(1)", true},          // the text ends there
      {"'-alert (1)-'", false},      // a lone word and a parenthesis: prose
      {"'-a.b (1)-'", true},         // a member chain is code
      {"'-alert(1-'", false},        // never closed
      {"'//alert(1)", false},        // commented out
      {"'-/* note */alert(1)-'", true},
      {"'-alert(1)/* note */-'", true},
      {"'-alert(1)/* note */ more", false},
      {"';location=1//", true},
      {"';location==1//", false},  // a comparison
      {"';color='red'//", false},  // assigns nothing that loads a page
      {"'-x['a'](1)-'", true},
      {"'-x['a'-'", false},
      {"javascript:", false},
      {"javascript:alert", false},
      {"javascript: alert(1)", true},
      {"javascript:/* open", false},
      {"javascript&colon;&#x61;lert&lpar;1&rpar;", true},
  };
  for (const Case &c : cases) EXPECT_EQ(html(c.text), c.attack) << c.text;
  // Page structure tags: no value needs them.
  EXPECT_TRUE(html("<html><body>"));
  EXPECT_TRUE(html("<frameset rows=*>"));
  EXPECT_FALSE(html("<htmlx>"));
}

// With more to come, the end of the text decides nothing that later bytes
// could change; what is settled is refused at once.
TEST(Detect, MoreFollowsJudgesOnlyWhatIsSettled) {
  const struct {
    std::string_view text;
    bool sql_more, sql_whole, html_more, html_whole;
  } cases[] = {
      {"' or 1", false, true, false, false},        // ' or 1abc is a word: still open
      {"' or 1= ", true, true, false, false},       // whatever is compared: settled
      {"' or 1=1 --", true, true, false, false},    // settled
      {"1 union sel", false, false, false, false},  // select or selected
      {"1 union select 1,", true, true, false, false},
      {"O'Brie", false, false, false, false},
      {"x' /* note", false, true, false, false},  // the comment may close: a space
      {"x' /* note */ and", false, false, false, false},
      {"x = select(1", true, true, false, false},     // (1) after select stays a subquery
      {"x' or (2", false, true, false, false},        // (2abc) would fold into a word
      {"admin'", false, false, false, false},         // a doubled quote may follow
      {"waitfor delay.", false, true, false, false},  // delay.x is a name (found by fuzzing)
      {"waitfor delay.x", false, false, false, false},
      {"x'/0>(x ", false, true, false, false},  // (x) may fold into a name (found by fuzzing)
      {"x'/0>(x)", false, false, false, false},
      {"x'/0>(x+1 ", true, true, false, false},  // no longer a lone operand: settled
      {"x'--", false, true, false, false},       // --a would be two minus signs
      {"x'-- ", true, true, false, false},
      // (d) may yet fold into a name, and names compared make no clause
      // (found by fuzzing).
      {"a<b and c>(d ", false, true, false, false},
      {"a<b and c>(d)", false, false, false, false},
      {"1 union#x", false, false, false, false},  // a newline may end the comment
      {"1 union#x\nselect 2 ", true, true, false, false},
      {"x'='x", false, true, false, false},  // the string may yet hold more than x
      {"1 div 1", false, true, false, false},
      {"<svg><style><img src=x onerror", false, false, false, false},
      {"<svg><style><img src=x onerror=", false, false, true, true},
      {"<scri", false, false, false, false},
      {"<script", false, false, false, true},  // <scripts> is no script
      {"<script ", false, false, true, true},
      {"<img src=x onerror", false, false, false, false},
      {"<img src=x onerror=", false, false, true, true},
      {"<a href=\"javascript:", false, false, false, true},  // the value may not end
      {"<a href=\"javascript:x\"", false, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sql(c.text, true), c.sql_more);
    EXPECT_EQ(sql(c.text, false), c.sql_whole);
    EXPECT_EQ(html(c.text, true), c.html_more);
    EXPECT_EQ(html(c.text, false), c.html_whole);
  }
}

// A call that ends exactly where text still in progress ends may go on with
// a template that never closes, which is no call at all (found by fuzzing).
TEST(Detect, CallsReachingTheEndOfAPrefixWaitForMore) {
  for (std::string_view whole :
       {std::string_view("vbscript:jjEEjE```\x1f\""), std::string_view("'-x``-'``")}) {
    SCOPED_TRACE(whole);
    const bool verdict = html(whole, false);
    for (size_t k = 1; k < whole.size(); k++) {
      if (html(whole.substr(0, k), true)) {
        EXPECT_TRUE(verdict) << "prefix " << k << " refused";
      }
    }
  }
  EXPECT_FALSE(html("vbscript:x``", true));
  EXPECT_TRUE(html("vbscript:x``", false));
}

// Long inputs slide the token window: a shape far from the start is still
// seen, and a long harmless text passes.
TEST(Detect, LongTexts) {
  std::string prose;
  while (prose.size() < 20000) prose += "O'Brien, 3<5 and x-y (1/2) or more; ";
  EXPECT_FALSE(sql(prose));
  EXPECT_FALSE(html(prose));
  EXPECT_TRUE(sql(prose + "1 union select 1,2"));
  EXPECT_TRUE(html(prose + "<img src=x onerror=alert(1)>"));
  std::string words;
  while (words.size() < 20000) words += "a, ";
  EXPECT_TRUE(sql(words + "1; drop table t"));
  // Look-alike quotes are folded in chunks: one far from the start is
  // still read, and many in prose still pass.
  EXPECT_TRUE(sql(words + "admin’--"));
  EXPECT_FALSE(sql(words + "admin’"));
  std::string quoted;
  while (quoted.size() < 20000) quoted += "It’s Joe’s, ";
  EXPECT_FALSE(sql(quoted));
}

}  // namespace
