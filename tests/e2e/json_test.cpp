// JSON request bodies through the proxy: the form check reads their keys and
// string values, so an attack in a value gets the block redirect, and a
// harmless body reaches the backend as it was sent.
#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

std::string json_post(std::string_view body) {
  return "POST /api HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

TEST(JsonBody, AttackInAValueRefusedHarmlessBodyPasses) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  const std::string attack = R"({"user":"ann","q":"' or 1=1--"})";
  t.c.send(json_post(attack));
  EXPECT_EQ(blocked(t.c), "");
  // The backend connection was opened, then closed before anything was sent.
  BackendConn bc = t.be.accept();
  if (bc.fd >= 0) {
    EXPECT_EQ(bc.read_to_eof(), "");
    EXPECT_TRUE(bc.eof);
  }
  EXPECT_TRUE(t.proxy.wait_log(
      "Post SQL Attack:http://h/api\n{AttackIP}:127.0.0.1\n{DenyData}:user=ann&q=' or 1=1--&\n"))
      << t.proxy.attack_log();

  t.reconnect();
  const std::string harmless = R"({"name":"O'Brien","note":"caf\u00e9 \"quoted\"","n":[1,2.5,true,null]})";
  EXPECT_EQ(t.forward(json_post(harmless)).body, harmless);
  EXPECT_EQ(t.answer(ok_reply("saved")).body, "saved");
}
