// Request ids: their form, and that two loops' generators never agree.
#include "core/requestid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http/http.h"

namespace {

bool lower_hex(const std::string &id) {
  return id.size() == REQUESTID_LENGTH && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestId, TwoGeneratorsGiveDistinctLowerHexIds) {
  constexpr int PER_GENERATOR = 20000;
  requestid_gen a, b;
  requestid_init(&a);
  requestid_init(&b);
  EXPECT_EQ(a.key, b.key);  // one key per process
  std::set<std::string> seen;
  char text[REQUESTID_LENGTH + 1];
  for (int i = 0; i < PER_GENERATOR; i++) {
    for (requestid_gen *g : {&a, &b}) {
      requestid_next(g, text);
      ASSERT_TRUE(lower_hex(text)) << text;
      seen.insert(text);
    }
  }
  EXPECT_EQ(seen.size(), size_t{2 * PER_GENERATOR});
}

TEST(RequestId, ClientValuesKeptOnlyWhenVisibleAndShort) {
  struct Case {
    std::string value;
    bool kept;
  } cases[] = {
      {"a", true},
      {"req-1/2:3?x=<y>", true},
      {std::string(REQUESTID_MAX, 'z'), true},
      {std::string(REQUESTID_MAX + 1, 'z'), false},
      {"", false},
      {"two words", false},
      {"tab\there", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case &c : cases) EXPECT_EQ(requestid_acceptable(c.value), c.kept) << c.value;
}

TEST(RequestId, AssignKeepsATrustedValueAndOtherwiseDraws) {
  requestid_gen g;
  requestid_init(&g);
  requestid id{};
  requestid_assign(&id, &g, nullptr, true);  // a head that did not parse
  EXPECT_TRUE(lower_hex(std::string(requestid_view(id))));

  http_request r{};
  r.num_headers = 1;
  r.headers[0].id = HEADER_X_REQUEST_ID;
  const std::string theirs = "abc-123";
  r.headers[0].value = theirs.data();
  r.headers[0].value_len = static_cast<int>(theirs.size());
  requestid_assign(&id, &g, &r, true);
  EXPECT_EQ(requestid_view(id), theirs);
  requestid_assign(&id, &g, &r, false);
  EXPECT_TRUE(lower_hex(std::string(requestid_view(id))));
  const std::string spaced = "a b";
  r.headers[0].value = spaced.data();
  r.headers[0].value_len = static_cast<int>(spaced.size());
  requestid_assign(&id, &g, &r, true);
  EXPECT_TRUE(lower_hex(std::string(requestid_view(id))));
}

}  // namespace
