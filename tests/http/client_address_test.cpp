// The client address behind a request: the peer, or what trusted proxies recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client_address.h"

namespace {

// Checks how the client address is worked out from the peer address and the X-Forwarded-For lines,
// and how the list of trusted proxies is parsed. From builds a request with one header line per
// string, and ClientAddress judges it against a TrustedProxies list. The order of the strings
// matters, because several lines are read as one chain from first to last.
http::Request From(const std::string& peer, const std::vector<std::string>& forwarded = {}) {
  http::Request r;
  r.remote_addr = peer;
  for (const auto& f : forwarded) r.headers.emplace("X-Forwarded-For", f);
  return r;
}

TEST(ClientAddress, PeerUnlessATrustedProxyForwarded) {
  const http::TrustedProxies proxies("127.0.0.1, 10.1.0.0/16 ,::1");
  const struct {
    const char* label;
    std::string peer;
    std::vector<std::string> forwarded;
    std::string want;
  } cases[] = {
      {"untrusted peer: its header is not believed", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"trusted peer without header", "127.0.0.1", {}, "127.0.0.1"},
      {"trusted peer, one client", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"forged entries left of the real client are passed over", "127.0.0.1", {"1.2.3.4, 198.51.100.1"},
       "198.51.100.1"},
      {"a chain of trusted proxies", "127.0.0.1", {"198.51.100.1, 10.1.4.5"}, "198.51.100.1"},
      {"header lines are read in order", "127.0.0.1", {"198.51.100.1", "10.1.4.5"}, "198.51.100.1"},
      {"a malformed entry ends the walk at the hop after it", "127.0.0.1", {"198.51.100.1, junk, 10.1.4.5"},
       "10.1.4.5"},
      {"every entry trusted: the leftmost", "127.0.0.1", {"10.1.0.7, 10.1.4.5"}, "10.1.0.7"},
      {"empty header", "127.0.0.1", {""}, "127.0.0.1"},
      {"outside the trusted network", "10.2.0.1", {"198.51.100.1"}, "10.2.0.1"},
      {"IPv6 peer and client", "::1", {"2001:db8::7"}, "2001:db8::7"},
      {"IPv4-mapped peer reads as IPv4", "::ffff:127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"bracketed IPv6 entry", "::1", {"[2001:db8::8]"}, "2001:db8::8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(http::ClientAddress(From(c.peer, c.forwarded), proxies), c.want);
  }
  // Nothing trusted (the default): the peer, whatever the header says.
  EXPECT_EQ(http::ClientAddress(From("127.0.0.1", {"198.51.100.1"}), http::TrustedProxies()), "127.0.0.1");
}

TEST(ClientAddress, TrustedListEntries) {
  std::vector<std::string> rejected;
  const http::TrustedProxies p("192.168.0.0/24, 2001:db8::/32, bogus, 10.0.0.1/33, 10.0.0.0/x, ,", &rejected);
  // Malformed entries are reported in list order and do not spoil the valid ones; blank entries
  // between commas are not reported. A /33 is refused because an IPv4 address has 32 bits.
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "10.0.0.1/33", "10.0.0.0/x"}));
  EXPECT_TRUE(p.Contains("192.168.0.255"));
  EXPECT_FALSE(p.Contains("192.168.1.0"));
  EXPECT_TRUE(p.Contains("2001:db8:ffff::1"));
  EXPECT_FALSE(p.Contains("2001:db9::1"));
  EXPECT_FALSE(p.Contains("not an address"));
  EXPECT_TRUE(http::TrustedProxies("0.0.0.0/0").Contains("8.8.8.8"));
  EXPECT_EQ(http::CanonicalAddress(" ::FFFF:10.0.0.1 "), "10.0.0.1");
  EXPECT_EQ(http::CanonicalAddress("2001:DB8:0:0::1"), "2001:db8::1");
  // The empty string is the failure result; an address with a port does not parse.
  EXPECT_EQ(http::CanonicalAddress("10.0.0.1:80"), "");
}

}  // namespace
