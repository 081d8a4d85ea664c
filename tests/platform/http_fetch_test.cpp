/*
 * Checks which URLs count as loopback, and that http_get throws FetchError for a non-HTTP scheme
 * or none.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvel/platform/http_fetch.hpp"

namespace {

using orvel::platform::is_loopback_url;

TEST(HttpFetch, LoopbackAddressesAreReadAsTheTransferReadsThem) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.4.5.6/", true},
      {"http://localhost/releases/", true},
      {"http://LOCALHOST:1/", true},
      {"http://[::1]:9000/", true},
      {"http://127.0.0.1.example.com/", false},
      {"http://user@127.0.0.1.example.com/", false},
      {"http://example.com/127.0.0.1/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://10.0.0.1/", false},
      {"https://example.com/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(HttpFetch, RefusesAddressesThatAreNotHttp) {
  // The ftp entry has a loopback host, so being loopback does not excuse a wrong scheme.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "no scheme"}) {
    EXPECT_THROW(orvel::platform::http_get(url, [](std::string_view) {}), orvel::platform::FetchError) << url;
  }
}

}  // namespace
