// Direct mode never connects to its own listening sockets: a request naming
// the proxy's own address and port would have each hop forward it to itself
// again. Run in a private network namespace, where a test address on lo is
// one of the host's interface addresses.
#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr const char *OWN = "198.18.0.2";
constexpr const char *OTHER_OWN = "198.18.0.3";

class DirectSelf : public PrivateNetns {
 protected:
  DirectSelf() : PrivateNetns({OWN, OTHER_OWN}) {}
};

}  // namespace

TEST_F(DirectSelf, RefusesTargetsThatAreItsOwnListeners) {
  const int any_port = free_port("0.0.0.0");
  const int own_port = free_port(OTHER_OWN);
  // Another service on an own address, on a port the proxy does not listen
  // on, is an ordinary target.
  Backend be(OWN);
  Proxy proxy({"listen 0.0.0.0 " + std::to_string(any_port),
               "listen " + std::string(OTHER_OWN) + " " + std::to_string(own_port)},
              "self\n");
  ASSERT_TRUE(proxy.started);
  const std::string any = std::to_string(any_port);
  const std::string own = std::to_string(own_port);
  const std::string requests[] = {
      // An interface address with the any-address listener's port.
      "GET http://" + std::string(OWN) + ":" + any + "/ HTTP/1.1\r\n\r\n",
      "GET http://" + std::string(OTHER_OWN) + ":" + any + "/ HTTP/1.1\r\n\r\n",
      "GET http://[::ffff:" + std::string(OWN) + "]:" + any + "/ HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + std::string(OWN) + ":" + any + "\r\n\r\n",
      // A listen address and its port.
      "GET http://" + std::string(OTHER_OWN) + ":" + own + "/ HTTP/1.1\r\n\r\n",
  };
  for (const std::string &request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    Client c(proxy);
    c.send(request);
    std::string all = c.read_to_eof();
    EXPECT_TRUE(c.eof);
    EXPECT_EQ(all, std::string(HEAD_503) + "self\n");
  }
  EXPECT_TRUE(proxy.alive());

  Client c(proxy);
  c.send("GET http://" + std::string(OWN) + ":" + std::to_string(be.port) + "/ok HTTP/1.1\r\n\r\n");
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0) << "a target on an own address but another port was refused";
  EXPECT_EQ(bc.read_request().start_line, "GET /ok HTTP/1.1");
  bc.send(ok_reply("served"));
  EXPECT_EQ(c.read_reply().body, "served");
}
