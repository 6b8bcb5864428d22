// The trust a client is built with: the OS store (honouring SSL_CERT_FILE / SSL_CERT_DIR from the
// environment it is handed, and refusing to build on a store that cannot be loaded), the
// compiled-in public bundle alone, or no root at all; against a loopback HTTPS server whose
// certificate a private authority made for the test signed.
#include <gtest/gtest.h>

#include <string>

#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_testing/loopback_tls.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_http {
namespace {

using gax_testing::LoopbackTlsServer;

std::expected<Response, Error> get(const Client& client, const std::string& url) {
  Request req;
  req.url = url;
  return client.perform(req);
}

TEST(HttpTrust, TheBuiltInBundleIsAPublicRootSetThatParses) {
  EXPECT_TRUE(builtin_ca_bundle().starts_with("-----BEGIN CERTIFICATE-----"));
  // Debian's bundle holds well over a hundred public roots; a truncated or mangled embed would not.
  EXPECT_GT(builtin_ca_count(), 100u);
}

TEST(HttpTrust, SystemTrustComesFromTheEnvironmentItIsHanded) {
  gax_home::MapEnv env({{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", ""}});
  const Trust t = system_trust(env);
  EXPECT_EQ(t.roots, TrustRoots::system);
  EXPECT_EQ(t.store_file, "/x/ca.pem");
  EXPECT_FALSE(t.store_dir.has_value());  // an empty value counts as unset
  EXPECT_FALSE(system_trust(gax_home::MapEnv{}).store_file.has_value());
}

TEST(HttpTrust, OnlyAClientTrustingThePrivateAuthorityCompletesTheHandshake) {
  LoopbackTlsServer server;
  gax_testing::TempDir dir;
  const auto ca = dir.write("ca.pem", server.ca_pem()).string();
  struct Case {
    const char* name;
    Trust trust;
    bool succeeds;
  };
  const Case cases[] = {
      {"system store named by SSL_CERT_FILE", system_trust(gax_home::MapEnv({{"SSL_CERT_FILE", ca}})), true},
      {"system store named by SSL_CERT_DIR only",
       system_trust(gax_home::MapEnv({{"SSL_CERT_DIR", dir.path().string()}})), false},
      {"libcurl's own system store", Trust{}, false},
      {"built-in bundle only", Trust{TrustRoots::builtin_only}, false},
      {"no roots", Trust{TrustRoots::none}, false},
      {"no roots, whatever store is named", Trust{TrustRoots::none, ca, dir.path().string()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(Limits{}, c.trust);
    ASSERT_TRUE(client) << client.error().message;
    auto r = get(**client, server.url("/ping"));
    if (c.succeeds) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, LoopbackTlsServer::kBody);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::connect) << r.error().message;
    }
  }
  // The one success above is the only request the server answered.
  EXPECT_EQ(server.answered(), 1);
}

TEST(HttpTrust, TheDefaultClientKeepsLibcurlsOwnStore) {
  LoopbackTlsServer server;
  auto client = make_client();
  ASSERT_TRUE(client);
  auto r = get(**client, server.url("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::connect);
}

TEST(HttpTrust, AnOsStoreThatCannotBeLoadedFailsTheBuildNamingIt) {
  gax_testing::TempDir dir;
  const auto garbage = dir.write("garbage.pem", "this is not a certificate\n").string();
  const auto missing = (dir / "missing.pem").string();
  const auto no_dir = (dir / "no-such-dir").string();
  struct Case {
    const char* name;
    Trust trust;
    std::string names;
    std::string why;
  };
  const Case cases[] = {
      {"missing file", Trust{TrustRoots::system, missing, std::nullopt}, missing, "No such file or directory"},
      {"garbage file", Trust{TrustRoots::system, garbage, std::nullopt}, garbage, ""},
      {"missing directory", Trust{TrustRoots::system, std::nullopt, no_dir}, no_dir, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(Limits{}, c.trust);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::setup);
    EXPECT_NE(client.error().message.find(c.names), std::string::npos) << client.error().message;
    EXPECT_NE(client.error().message.find(c.why), std::string::npos) << client.error().message;
  }
  // The same locations do not matter to a client that does not use the OS store.
  EXPECT_TRUE(make_client(Limits{}, Trust{TrustRoots::builtin_only, missing, no_dir}));
  EXPECT_TRUE(make_client(Limits{}, Trust{TrustRoots::none, garbage, no_dir}));
}

}  // namespace
}  // namespace gax_http
