#pragma once
// The address of the client behind a request. Normally the peer's; when the peer is a reverse
// proxy the operator trusts, the address that proxy (and any trusted proxies before it) recorded
// in X-Forwarded-For.
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A comma-separated list of IPv4/IPv6 addresses and networks ("127.0.0.1, 10.0.0.0/8, ::1").
  // Entries that are neither are skipped and listed in *rejected when given.
  explicit TrustedProxies(std::string_view list, std::vector<std::string>* rejected = nullptr);

  bool Contains(std::string_view address) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    unsigned char bytes[16];  // IPv4 as IPv4-mapped IPv6
    int prefix;               // bits that must match, 0..128
  };
  std::vector<Net> nets_;
};

// An address in its canonical text ("::ffff:10.0.0.1" reads as "10.0.0.1"); "" when text is no
// IPv4 or IPv6 address.
std::string CanonicalAddress(std::string_view text);

// The peer address when the peer is not trusted. Otherwise X-Forwarded-For (all its header lines,
// in order) is read from the right: each trusted hop is passed over and the first address that is
// not trusted is the client; a malformed entry ends the walk at the hop after it, and when every
// entry is trusted the leftmost one is taken.
std::string ClientAddress(const Request& req, const TrustedProxies& trusted);

}  // namespace http
