// The logs sent to the standard output (a container's log) and to syslog
// instead of files: the access line of a relayed request and the attack
// entry of a refused one reach each, from the real binary after start-up
// pointed its standard streams at the null device.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

const std::string COOKIE_ATTACK = get("/c", "h", "Cookie: s=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E\r\n");
const std::string ATTACK_ENTRY =
    "Cookie XSS Attack:http://h/c\n{AttackIP}:127.0.0.1\n{DenyData}:s=<img src=x onerror=alert(1)>";

// One relayed request and one refused, on two connections.
void relay_one_refuse_one(Trio &t) {
  EXPECT_EQ(t.exchange(get("/a", "h"), ok_reply("hi")).body, "hi");
  t.reconnect();
  t.c.send(COOKIE_ATTACK);
  EXPECT_EQ(check_block_redirect(t.c.read_to_eof()), "");
}

// A datagram socket at a private path, standing in for the syslog daemon.
struct SyslogReceiver {
  TempDir dir;
  std::string path = dir.file("log.sock");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  SyslogReceiver() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "bind " << path;
  }
  ~SyslogReceiver() {
    ::close(fd);
    unlink(path.c_str());
  }
  // Datagrams until one holds each needle, or the wait ends.
  std::vector<std::string> receive_until(const std::vector<std::string> &needles, int ms = WAIT_MS) {
    std::vector<std::string> got;
    const int64_t deadline = now_ms() + ms;
    auto all_found = [&] {
      for (const auto &n : needles) {
        bool found = false;
        for (const auto &g : got) found = found || g.find(n) != std::string::npos;
        if (!found) return false;
      }
      return true;
    };
    while (!all_found()) {
      const int64_t left = deadline - now_ms();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buf[8192];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

std::string find_with(const std::vector<std::string> &got, const std::string &needle) {
  for (const auto &g : got)
    if (g.find(needle) != std::string::npos) return g;
  return "";
}

}  // namespace

TEST(LogSinks, StdoutCarriesAccessLinesAndAttackEntries) {
  Trio t({"accesslog stdout", "attacklog stdout", "enable_sec_cookiexss yes"});
  ASSERT_TRUE(t.proxy.started);
  relay_one_refuse_one(t);
  // Stopping writes what the writers still hold.
  EXPECT_TRUE(t.proxy.stop());
  const std::string out = read_file(t.proxy.stderr_path);
  EXPECT_NE(out.find("127.0.0.1 - - ["), std::string::npos) << out;
  EXPECT_NE(out.find("] \"GET /a HTTP/1.1\" 200 2 \"-\" \"-\" 127.0.0.1:" + std::to_string(t.be.port)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"GET /c HTTP/1.1\" 302"), std::string::npos) << out;
  EXPECT_NE(out.find(ATTACK_ENTRY + "\n"), std::string::npos) << out;
  EXPECT_EQ(read_file(t.proxy.log_path), "") << "the harness's attack log file was replaced";
}

TEST(LogSinks, SyslogReceivesAccessLinesAndAttackEntriesAtTheirPriorities) {
  SyslogReceiver syslog;
  setenv("BRONDELL_SYSLOG_SOCKET", syslog.path.c_str(), 1);
  Trio t({"accesslog syslog", "attacklog syslog", "attacklog_format json", "enable_sec_cookiexss yes"});
  unsetenv("BRONDELL_SYSLOG_SOCKET");
  ASSERT_TRUE(t.proxy.started);
  relay_one_refuse_one(t);
  const std::string tag = " brondell[" + std::to_string(t.proxy.pid) + "]: ";
  const auto got = syslog.receive_until({"\"GET /a HTTP/1.1\" 200", "\"GET /c HTTP/1.1\" 302", "\"check\":"});
  const std::string access = find_with(got, "\"GET /a HTTP/1.1\" 200");
  const std::string attack = find_with(got, "\"check\":");
  // daemon.info and daemon.warning; each entry one datagram without its newline.
  EXPECT_EQ(access.substr(0, 4), "<30>") << access;
  EXPECT_NE(access.find(tag + "127.0.0.1 - - ["), std::string::npos) << access;
  EXPECT_NE(access.back(), '\n');
  EXPECT_EQ(attack.substr(0, 4), "<28>") << attack;
  EXPECT_NE(attack.find(tag + "{\"time\":"), std::string::npos) << attack;
  EXPECT_NE(attack.find("\"check\":\"Cookie XSS Attack\""), std::string::npos) << attack;
  EXPECT_EQ(attack.back(), '}');
  EXPECT_NE(find_with(got, "\"GET /c HTTP/1.1\" 302"), "");
}
