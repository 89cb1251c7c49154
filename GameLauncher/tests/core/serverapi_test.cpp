#include <gtest/gtest.h>

#include "RVTestHttpsServer.h"

// The shared test server itself: its certificate is trusted through its CA file only.
TEST(TestHttpsServer, ServesOverVerifiedTls) {
  RVTest::HttpsServer server;
  server.Serve("/hello", "world", "text/plain");
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_path(server.CaBundle().c_str());
  client.enable_server_certificate_verification(true);
  auto reply = client.Get("/hello");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "world");
  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Path, "/hello");
}
