/*
 * Checks IP parsing, classification and truncation, then the address class that joins an IP or a
 * host name with a port. Most cases sit in tables whose rows hold the input and the expected
 * outcome, with the input streamed into the failure message. The tests work on values alone and
 * open no socket or name lookup.
 */
#include <gtest/gtest.h>

#include "kit/net/ip_address.h"
#include "kit/net/socket_address.h"

namespace webrtc {
namespace {

TEST(IPAddressTest, ParsesAndPrintsLiterals) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    const char* printed;
  };
  // Accepted literals print in a normal form: the upper-case row comes back in lower case with its
  // run of zeros collapsed to "::". Brackets belong to the host and port syntax, so "[::1]" is
  // refused here.
  const Case cases[] = {
      {"127.0.0.1", true, AF_INET, "127.0.0.1"},
      {"0.0.0.0", true, AF_INET, "0.0.0.0"},
      {"::1", true, AF_INET6, "::1"},
      {"2001:DB8:0:0:0:0:0:1", true, AF_INET6, "2001:db8::1"},
      {"::ffff:1.2.3.4", true, AF_INET6, "::ffff:1.2.3.4"},
      {"256.1.1.1", false, AF_UNSPEC, ""},
      {"1.2.3", false, AF_UNSPEC, ""},
      {"[::1]", false, AF_UNSPEC, ""},
      {"example.org", false, AF_UNSPEC, ""},
      {"", false, AF_UNSPEC, ""},
      {"1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17", false, AF_UNSPEC, ""},
  };
  for (const Case& c : cases) {
    IPAddress ip;
    EXPECT_EQ(IPFromString(c.text, &ip), c.ok) << c.text;
    // A new ip is made for each row, so a refused text has to end with no family and an empty
    // printed form.
    EXPECT_EQ(ip.family(), c.family) << c.text;
    EXPECT_EQ(ip.ToString(), c.printed) << c.text;
  }
}

TEST(IPAddressTest, Classifies) {
  IPAddress ip;
  ASSERT_TRUE(IPFromString("127.5.6.7", &ip));
  EXPECT_TRUE(IPIsLoopback(ip));
  ASSERT_TRUE(IPFromString("128.0.0.1", &ip));
  EXPECT_FALSE(IPIsLoopback(ip));
  EXPECT_TRUE(IPIsLoopback(GetLoopbackIP(AF_INET6)));
  EXPECT_TRUE(IPIsAny(GetAnyIP(AF_INET)));
  EXPECT_TRUE(IPIsAny(GetAnyIP(AF_INET6)));
  // An address that was never set is not the wildcard address.
  EXPECT_FALSE(IPIsAny(IPAddress()));
  ASSERT_TRUE(IPFromString("fe80::1", &ip));
  EXPECT_TRUE(IPIsLinkLocal(ip));
  ASSERT_TRUE(IPFromString("169.254.3.4", &ip));
  EXPECT_TRUE(IPIsLinkLocal(ip));
  EXPECT_EQ(IPAddress(0x7F000001).ToString(), "127.0.0.1");
}

TEST(IPAddressTest, Truncates) {
  IPAddress ip;
  ASSERT_TRUE(IPFromString("192.168.171.5", &ip));
  // 20 bits keep 192, 168 and the top 4 bits of 171; 171 is 10101011 in binary, which leaves
  // 10100000, or 160.
  EXPECT_EQ(TruncateIP(ip, 20).ToString(), "192.168.160.0");
  EXPECT_EQ(TruncateIP(ip, 0).ToString(), "0.0.0.0");
  EXPECT_EQ(TruncateIP(ip, 32), ip);
  ASSERT_TRUE(IPFromString("2001:db8:ffff::1", &ip));
  // 36 bits are the first two groups plus 4 bits of the third, so ffff becomes f000 and the final
  // 1 is cleared.
  EXPECT_EQ(TruncateIP(ip, 36).ToString(), "2001:db8:f000::");
}

TEST(SocketAddressTest, LiteralAndHostName) {
  SocketAddress literal("1.2.3.4", 5);
  EXPECT_FALSE(literal.IsUnresolvedIP());
  EXPECT_EQ(literal.ToString(), "1.2.3.4:5");
  EXPECT_EQ(literal.family(), AF_INET);

  SocketAddress v6("::1", 443);
  EXPECT_EQ(v6.ToString(), "[::1]:443");

  SocketAddress name("reflector-2-5.reflector", 599);
  EXPECT_TRUE(name.IsUnresolvedIP());
  EXPECT_EQ(name.ToString(), "reflector-2-5.reflector:599");
  IPAddress ip;
  ASSERT_TRUE(IPFromString("10.0.0.9", &ip));
  name.SetResolvedIP(ip);
  // The name stays what is shown; the IP is what is used.
  EXPECT_FALSE(name.IsUnresolvedIP());
  EXPECT_EQ(name.hostname(), "reflector-2-5.reflector");
  EXPECT_EQ(name.ipaddr(), ip);
  EXPECT_EQ(name.ToString(), "reflector-2-5.reflector:599");
}

TEST(SocketAddressTest, Equality) {
  struct Case {
    SocketAddress a;
    SocketAddress b;
    bool equal;
  };
  const Case cases[] = {
      {SocketAddress("1.2.3.4", 5), SocketAddress("1.2.3.4", 5), true},
      {SocketAddress("1.2.3.4", 5), SocketAddress("1.2.3.4", 6), false},
      {SocketAddress("1.2.3.4", 5), SocketAddress(IPAddress(0x01020304), 5), true},
      {SocketAddress("a.example", 5), SocketAddress("a.example", 5), true},
      {SocketAddress("a.example", 5), SocketAddress("b.example", 5), false},
      {SocketAddress("0.0.0.0", 5), SocketAddress(IPAddress(0u), 5), false},
      {SocketAddress("::", 5), SocketAddress("::", 5), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.ToString() << " vs " << c.b.ToString();
    // Unequal addresses must be ordered one way or the other, or a sorted container would take
    // them for the same key.
    if (!c.equal) {
      EXPECT_TRUE(c.a < c.b || c.b < c.a) << c.a.ToString();
    }
  }
}

TEST(SocketAddressTest, FromString) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  };
  // The refused rows cover a missing port, IPv6 without brackets, ports outside 0 to 65535, an
  // empty host and text after the number.
  const Case cases[] = {
      {"127.0.0.1:3478", true, "127.0.0.1:3478"},
      {"[::1]:3478", true, "[::1]:3478"},
      {"stun.example:19302", true, "stun.example:19302"},
      {"127.0.0.1", false, ""},
      {"[::1]", false, ""},
      {"::1:5", false, ""},
      {"host:99999", false, ""},
      {"host:-1", false, ""},
      {":5", false, ""},
      {"host:5x", false, ""},
  };
  for (const Case& c : cases) {
    SocketAddress a;
    EXPECT_EQ(a.FromString(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.ToString(), c.printed) << c.text;
    }
  }
}

TEST(SocketAddressTest, SockAddrRoundTrip) {
  for (const char* text : {"127.0.0.1", "::1"}) {
    // 40000 is 0x9C40, whose two bytes differ, so a byte swap left out on one side would change
    // the port.
    SocketAddress a(text, 40000);
    sockaddr_storage ss;
    const socklen_t len = a.ToSockAddrStorage(&ss);
    ASSERT_GT(len, 0u);
    SocketAddress b;
    ASSERT_TRUE(b.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len));
    EXPECT_EQ(a, b);
  }
  sockaddr_storage ss;
  EXPECT_EQ(SocketAddress("unresolved.example", 1).ToSockAddrStorage(&ss), 0u);
}

}  // namespace
}  // namespace webrtc
