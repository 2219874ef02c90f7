/*
 * Drives the HTTP client against loopback sockets, so no outside network is needed. The sink
 * records what arrived, which lets the tests check both the client's result and the bytes it sent.
 */
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include "platform/http/test_sink.hpp"

namespace velmora::platform::http {
namespace {

TEST(HttpClient, PostsBodyAndHeadersAndReportsTheStatus) {
  testing::LoopbackSink sink(204);
  auto client = Client::create({"velmora-test/1", std::chrono::milliseconds(5000), true});
  ASSERT_TRUE(client.has_value());
  // The "ü" takes two bytes in UTF-8, so the body comparison below also shows that the length is
  // counted in bytes, not characters.
  auto r = client->post(sink.base_url() + "/bug-report", R"({"a":"ü"})", {"Content-Type: application/json"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 204);
  auto reqs = sink.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /bug-report HTTP/1.1")) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("User-Agent: velmora-test/1"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].body, R"({"a":"ü"})");
  // The second post reuses the same client, and a 500 must still count as a response rather than a
  // transport error.
  sink.set_status(500);
  auto r2 = client->post(sink.base_url() + "/x", "{}", {});
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->status, 500);
}

TEST(HttpClient, PlainHttpIsRefusedUnlessAllowedAndTransportFailuresAreErrors) {
  testing::LoopbackSink sink;
  auto strict = Client::create({"ua", std::chrono::milliseconds(2000), false});
  ASSERT_TRUE(strict.has_value());
  auto refused = strict->post(sink.base_url() + "/x", "{}", {});
  ASSERT_FALSE(refused.has_value());
  // An empty record shows the URL was refused before anything was sent.
  EXPECT_TRUE(sink.requests().empty());
  auto loose = Client::create({"ua", std::chrono::milliseconds(2000), true});
  // A port nothing listens on.
  testing::ClosedPort dead;
  auto failed = loose->post(dead.base_url() + "/x", "{}", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().text.empty());
}

}  // namespace
}  // namespace velmora::platform::http
