/*
 * Works out which address a request came from. Addresses are parsed into one 16-byte form, so IPv4
 * and IPv6 share the same prefix comparison in TrustedProxies. ClientAddress starts from the peer
 * and reads the forwarding header only if that peer is in the trusted list, since other peers
 * could write anything into it.
 */
#include "http/client_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The 16 bytes of an address (IPv4 mapped into IPv6); false when text is no address.
bool ParseAddress(std::string_view text, unsigned char out[16], bool* v4 = nullptr) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a4{};
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    if (v4) *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, buf, &a6) != 1) return false;
  std::memcpy(out, &a6, 16);
  if (v4) *v4 = IN6_IS_ADDR_V4MAPPED(&a6);
  return true;
}

}  // namespace

TrustedProxies::TrustedProxies(std::string_view list, std::vector<std::string>* rejected) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    Net net{};
    bool v4 = false;
    bool ok = ParseAddress(entry.substr(0, slash), net.bytes, &v4);
    net.prefix = 128;
    if (ok && slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      int n = 0;
      ok = !bits.empty() && bits.size() <= 3;
      for (char c : bits) {
        if (c < '0' || c > '9') ok = false;
        // At most three characters get past the length check as ok, so an accepted n cannot
        // overflow; a non-digit has already cleared ok.
        n = n * 10 + (c - '0');
      }
      const int max = v4 ? 32 : 128;
      ok = ok && n <= max;
      net.prefix = v4 ? 96 + n : n;
    }
    if (ok) {
      nets_.push_back(net);
    } else if (rejected) {
      rejected->emplace_back(entry);
    }
  }
}

bool TrustedProxies::Contains(std::string_view address) const {
  unsigned char a[16];
  if (nets_.empty() || !ParseAddress(Trim(address), a)) return false;
  for (const Net& n : nets_) {
    const int whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(a, n.bytes, static_cast<size_t>(whole)) != 0) continue;
    // Returning here also keeps a full 128-bit prefix from reading a[16], one past the end of the
    // array.
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((a[whole] & mask) == (n.bytes[whole] & mask)) return true;
  }
  return false;
}

std::string CanonicalAddress(std::string_view text) {
  unsigned char a[16];
  bool v4 = false;
  if (!ParseAddress(Trim(text), a, &v4)) return "";
  char buf[INET6_ADDRSTRLEN];
  if (v4) return inet_ntop(AF_INET, a + 12, buf, sizeof buf) ? buf : "";
  return inet_ntop(AF_INET6, a, buf, sizeof buf) ? buf : "";
}

std::string ClientAddress(const Request& req, const TrustedProxies& trusted) {
  std::string client = CanonicalAddress(req.remote_addr);
  // A peer text that does not parse is kept as it is; Contains refuses it, so it is returned
  // unchanged.
  if (client.empty()) client = req.remote_addr;
  if (trusted.empty() || !trusted.Contains(client)) return client;
  // The hops are views into the strings in values, so values must stay alive and unchanged until
  // the walk is over.
  std::vector<std::string_view> hops;
  const size_t lines = req.get_header_value_count("X-Forwarded-For");
  std::vector<std::string> values;
  values.reserve(lines);
  for (size_t i = 0; i < lines; ++i) values.push_back(req.get_header_value("X-Forwarded-For", i));
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (true) {
      const size_t comma = rest.find(',');
      hops.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // With the header "A, B, P", where P is trusted and B is not, the walk passes P and stops at B;
  // A is not looked at. An empty entry, such as one after a trailing comma, ends the walk too.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const std::string hop = CanonicalAddress(*it);
    if (hop.empty()) break;
    client = hop;
    if (!trusted.Contains(hop)) break;
  }
  return client;
}

}  // namespace http
