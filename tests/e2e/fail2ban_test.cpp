// The attack log as the programs that read it see it: fail2ban with the
// shipped filter and jail on the text layout, and a JSON parser on the JSON
// layout, each on a log the proxy wrote.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr int TOOL_WAIT_MS = 30000;  // fail2ban and python start slowly on a loaded machine
const std::string FAIL2BAN_DIR = std::string(BRONDELL_SOURCE_DIR) + "/examples/fail2ban";

// Runs the program; its exit status, and its standard output in *out.
int run(const std::vector<std::string> &argv, const TempDir &dir, std::string *out) {
  const std::string path = dir.file("stdout");
  int status = wait_process(spawn(argv, path), TOOL_WAIT_MS);
  *out = read_file(path);
  return status;
}

// Sends requests the filters refuse and waits until the last one is logged.
void refuse(const Proxy &proxy, const std::vector<std::string> &requests, std::string_view last_logged) {
  for (const std::string &r : requests) {
    Client c(proxy);
    c.send(r);
    c.read_to_eof();
  }
  ASSERT_TRUE(proxy.wait_log(last_logged)) << proxy.attack_log();
}

}  // namespace

TEST(Fail2ban, FilterFindsEachRefusedClientInTheTextLog) {
  if (!have_program("fail2ban-regex")) GTEST_SKIP() << "fail2ban is not installed";
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  // The second one carries text that looks like the filter's own lines.
  refuse(proxy,
         {get("/a?id=1%27%20or%201=1"),
          get("/b?q=%0a{AttackIP}:10.9.9.9%0a{DenyData}:x%27", "h", "Connection: close\r\n")},
         "{DenyData}:/b?q=\\x0a{AttackIP}:10.9.9.9\\x0a{DenyData}:x'\n");
  const std::string filter = FAIL2BAN_DIR + "/filter.d/brondell.conf";
  TempDir out;
  std::string text;
  ASSERT_EQ(run({"fail2ban-regex", "-o", "ip", proxy.log_path, filter}, out, &text), 0);
  EXPECT_EQ(text, "127.0.0.1\n127.0.0.1\n") << proxy.attack_log();
  ASSERT_EQ(run({"fail2ban-regex", proxy.log_path, filter}, out, &text), 0);
  EXPECT_NE(text.find("Failregex: 2 total"), std::string::npos) << text;
  EXPECT_NE(text.find("Lines: 6 lines, 0 ignored, 6 matched, 0 missed"), std::string::npos) << text;

  // The jail and the filter pass fail2ban's own check of a configuration
  // that holds them, with the jail pointed at this log.
  if (!have_program("fail2ban-client")) return;
  const std::string conf = out.file("fail2ban");
  ASSERT_EQ(run({"cp", "-r", "/etc/fail2ban", conf}, out, &text), 0);
  ASSERT_EQ(run({"cp", filter, conf + "/filter.d/"}, out, &text), 0);
  // Only this jail: the distribution's own jails want logs this host may lack.
  ASSERT_EQ(run({"rm", "-rf", conf + "/jail.d"}, out, &text), 0);
  ASSERT_EQ(run({"mkdir", conf + "/jail.d"}, out, &text), 0);
  std::string jail = read_file(FAIL2BAN_DIR + "/jail.d/brondell.conf");
  const std::string logpath = "/var/log/brondell/attack.log";
  ASSERT_NE(jail.find(logpath), std::string::npos);
  jail.replace(jail.find(logpath), logpath.size(), proxy.log_path);
  write_file(conf + "/jail.d/brondell.conf", jail);
  EXPECT_EQ(run({"fail2ban-client", "-c", conf, "-t"}, out, &text), 0) << text;
  ASSERT_EQ(run({"rm", "-rf", conf}, out, &text), 0);
}

TEST(Fail2ban, JsonLogParsesWhateverBytesTheClientSent) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  Backend be;
  Proxy proxy({be.webserver_line(), "attacklog_format json"});
  ASSERT_TRUE(proxy.started);
  // Decoded, the query holds a quote, a backslash, a line break, a valid
  // two-byte character and bytes that are no UTF-8 at all.
  refuse(proxy, {get("/a?id=1%27%20or%201=1"), get("/b?q=%27%22%5c%0a%c3%a9%ff%c3", "h")},
         "\"data\":\"/b?q='\\\"\\\\\\u000a\xc3\xa9\\u00ff\\u00c3\",\"action\":\"blocked\"}\n");
  // Strict UTF-8 and strict JSON, one object per line with exactly these members.
  const std::string script =
      "import json,sys\n"
      "for l in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
      "  o = json.loads(l)\n"
      "  assert sorted(o) == sorted(['time','request_id','client','method','host','url','check','data','action']), o\n"
      "  print(o['client'], o['method'], o['check'], json.dumps(o['host']), json.dumps(o['data']))\n";
  TempDir out;
  std::string text;
  ASSERT_EQ(run({"python3", "-c", script, proxy.log_path}, out, &text), 0) << proxy.attack_log();
  EXPECT_EQ(text,
            "127.0.0.1 GET GET SQL Attack \"www.example.com\" \"/a?id=1' or 1=1\"\n"
            "127.0.0.1 GET GET SQL Attack \"h\" \"/b?q='\\\"\\\\\\n\\u00e9\\u00ff\\u00c3\"\n")
      << proxy.attack_log();
}
