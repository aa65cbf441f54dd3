// Direct mode (no backends configured): the proxy forwards to the host each
// request names. These run in a private network namespace, where a test
// address on lo stands in for a remote host and nothing leaves the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr const char *REMOTE = "198.18.0.2";
constexpr const char *OTHER_CLIENT = "198.18.0.3";

class Direct : public PrivateNetns {
 protected:
  Direct() : PrivateNetns({REMOTE, OTHER_CLIENT}) {}
};

std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return std::string(name).substr(0, 79);
}

}  // namespace

TEST_F(Direct, ForwardsToTheHostTheRequestNames) {
  Backend be(REMOTE);
  Proxy proxy;
  ASSERT_TRUE(proxy.started);
  std::string hostport = std::string(REMOTE) + ":" + std::to_string(be.port);
  Client c(proxy);
  // Absolute URL: the path goes to the backend, the port stays in Host.
  c.send("GET http://" + hostport + "/x?y HTTP/1.1\r\nUser-Agent: e2e\r\n\r\n");
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  EXPECT_EQ(mask_request_id(bc.read_head()),
            "GET /x?y HTTP/1.1\r\n"
            "User-Agent: e2e\r\n"
            "Connection: keep-alive\r\n"
            "Host: " +
                hostport +
                "\r\n"
                "Cache-Control: max-age=25200\r\n"
                "X-Request-Id: <id>\r\n"
                "X-Forwarded-For: 127.0.0.1\r\n"
                "\r\n");
  bc.send(ok_reply("remote"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.body, "remote");
  EXPECT_EQ(r.header("Via"), "1.1 " + host_name() + " (brondell/3.2.5)");
  // The Host header names the target just as well, on the kept connection.
  c.send("GET /by-host HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
  Request req = bc.read_request();
  EXPECT_EQ(req.start_line, "GET /by-host HTTP/1.1");
  EXPECT_EQ(req.header("Host"), hostport);
  bc.send(ok_reply("again"));
  EXPECT_EQ(c.read_reply().body, "again");
}

TEST_F(Direct, NeverConnectsToLoopbackForAClient) {
  // One listener on every local address of this port catches any connect
  // that should not happen.
  Backend local("::");
  ASSERT_GE(local.listenfd, 0);
  std::string p = std::to_string(local.port);
  const std::string requests[] = {
      "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.2:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://127.1.2.3:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://0.0.0.0:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://[::1]:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://[::]:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET http://[::ffff:127.0.0.1]:" + p + "/ HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n",  // resolved, then refused
  };
  Proxy proxy({}, "refused\n");
  ASSERT_TRUE(proxy.started);
  for (const std::string &request : requests) {
    SCOPED_TRACE(request.substr(0, 50));
    Client c(proxy);
    c.send(request);
    std::string all = c.read_to_eof();
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(all, std::string(HEAD_503) + "refused\n");
    EXPECT_FALSE(local.has_pending_connection()) << "the proxy connected to a loopback address";
    if (local.has_pending_connection()) local.accept(0);
  }
}

TEST_F(Direct, UnresolvableHostGets404WithTheErrorPage) {
  Proxy proxy({}, "<p>not found</p>\n");
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send("GET http://no-such-host.invalid/page HTTP/1.1\r\n\r\n");
  std::string all = c.read_to_eof(10000);
  EXPECT_TRUE(c.eof);
  EXPECT_EQ(all, std::string(HEAD_404) + "<p>not found</p>\n");
}

TEST_F(Direct, RequestWithoutHostIsRefusedExceptTheStatusPage) {
  Proxy proxy;
  ASSERT_TRUE(proxy.started);
  {
    Client c(proxy);
    c.send("GET /x HTTP/1.0\r\n\r\n");
    std::string all = c.read_to_eof();
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(check_block_redirect(all), "");
  }
  {
    Client c(proxy);
    c.send("GET /cache_status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read_to_eof(), HEAD_STATUS_PAGE);
    EXPECT_TRUE(c.eof);
  }
}

TEST_F(Direct, UnreachableTargetGives503) {
  // Nothing listens on this port of the test address.
  Proxy proxy({}, "down\n");
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send("GET http://" + std::string(REMOTE) + ":" + std::to_string(free_port(REMOTE)) +
         "/ HTTP/1.1\r\n\r\n");
  std::string all = c.read_to_eof();
  EXPECT_TRUE(c.eof);
  EXPECT_EQ(all, std::string(HEAD_503) + "down\n");
}

TEST_F(Direct, StatusPageIsOnlyForThisHost) {
  Backend be(REMOTE);
  int remote_port = free_port(REMOTE);
  Proxy proxy({"listen " + std::string(REMOTE) + " " + std::to_string(remote_port)});
  ASSERT_TRUE(proxy.started);
  std::string hostport = std::string(REMOTE) + ":" + std::to_string(be.port);
  {
    // A client on a listen address of the proxy sees the page.
    Client c(REMOTE, remote_port, REMOTE);
    c.send("GET /cache_status HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
    EXPECT_EQ(c.read_to_eof(), HEAD_STATUS_PAGE);
    EXPECT_FALSE(be.has_pending_connection());
  }
  {
    // From another address it is an ordinary URL of the named host.
    Client c("127.0.0.1", proxy.port, OTHER_CLIENT);
    c.send("GET /cache_status HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n");
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0) << "the status page was shown to a remote client";
    Request req = bc.read_request();
    EXPECT_EQ(req.start_line, "GET /cache_status HTTP/1.1");
    EXPECT_EQ(req.header("X-Forwarded-For"), OTHER_CLIENT);
  }
}
