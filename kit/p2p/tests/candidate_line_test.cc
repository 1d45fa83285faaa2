/*
 * Checks the text form of ICE candidates both ways: CreateIceCandidate reads a line, and ToString
 * must print the same text again. The valid lines sit in kRealLines, which the round-trip test
 * walks whole and other tests address by position, so a line inserted before the last one used
 * shifts what those tests read. Malformed lines go through the same parser and must yield null
 * plus a filled SdpParseError. The last test leaves text aside and checks the priority arithmetic
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/p2p/ice_candidate.h"

namespace webrtc {
namespace {

// Lines as browsers and servers send them.
const char* const kRealLines[] = {
    "candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 ufrag EsAw "
    "network-id 1",
    "candidate:842163049 1 udp 1677729535 93.184.216.34 56143 typ srflx raddr 192.168.0.196 "
    "rport 46243 generation 0 ufrag EsAw network-id 1 network-cost 10",
    "candidate:842163049 1 udp 1677729535 93.184.216.34 56143 typ srflx raddr 0.0.0.0 rport 0 "
    "generation 0 ufrag EsAw network-cost 999",
    "candidate:1853887674 1 udp 1845501695 46.2.2.2 36429 typ prflx raddr 192.168.1.2 rport "
    "36429 generation 0 ufrag EsAw",
    "candidate:3745527087 1 udp 41885439 198.51.100.7 50001 typ relay raddr 93.184.216.34 rport "
    "56143 generation 0 ufrag EsAw network-id 1 network-cost 10",
    "candidate:1191243226 1 tcp 1518280447 192.168.0.196 9 typ host tcptype active generation 0 "
    "ufrag EsAw network-id 1",
    "candidate:2999745851 1 tcp 1518214911 10.0.0.4 50123 typ host tcptype passive generation 0 "
    "ufrag EsAw network-id 2 network-cost 50",
    "candidate:2999745852 1 tcp 1518214910 10.0.0.4 50124 typ host tcptype so generation 1",
    "candidate:3098215377 1 udp 2122262783 4b5c8e6f-1f2a-4e3d-9c5b-2a1d3e4f5a6b.local 54400 typ "
    "host generation 0 ufrag EsAw network-cost 999",
    "candidate:2162486046 1 udp 2122262783 2001:db8::5 58481 typ host generation 0 ufrag EsAw "
    "network-id 2",
    "candidate:1 0 udp 2122262783 127.0.0.1 5000 typ host generation 0",
    "candidate:1467250027 2 udp 2122260222 192.168.0.196 56280 typ host generation 0",
    "candidate:3 1 udp 16776959 reflector-2-1234567.reflector 599 typ relay generation 0 ufrag "
    "AbCd network-id 1",
    "candidate:a+b/C 1 udp 33562623 203.0.113.9 3478 typ relay raddr 2001:db8::9 rport 4000 "
    "generation 3 ufrag x+/y",
};

// The whole string is compared, so field order and absent fields count too: the `tcptype so` line
// has no ufrag, and none may appear in the print.
TEST(CandidateLineTest, RealLinesRoundTrip) {
  for (const char* line : kRealLines) {
    SdpParseError error;
    auto c = CreateIceCandidate("0", 0, line, &error);
    ASSERT_TRUE(c) << line << ": " << error.description;
    EXPECT_EQ(c->ToString(), line);
    // Through a copy of the candidate too, as the library re-wraps it.
    EXPECT_EQ(IceCandidate("", 0, c->candidate()).ToString(), line);
  }
}

TEST(CandidateLineTest, ReadsFields) {
  SdpParseError error;
  // The same relay line wrapped as an SDP attribute: the parser has to accept a leading "a=" and a
  // trailing CRLF.
  auto c = CreateIceCandidate("audio", 1, std::string("a=") + kRealLines[4] + "\r\n", &error);
  ASSERT_TRUE(c) << error.description;
  EXPECT_EQ(c->sdp_mid(), "audio");
  EXPECT_EQ(c->sdp_mline_index(), 1);
  const Candidate& cand = c->candidate();
  EXPECT_EQ(cand.foundation(), "3745527087");
  EXPECT_EQ(cand.component(), 1);
  EXPECT_EQ(cand.protocol(), "udp");
  EXPECT_EQ(cand.priority(), 41885439u);
  EXPECT_EQ(cand.address().ToString(), "198.51.100.7:50001");
  EXPECT_EQ(cand.type(), IceCandidateType::kRelay);
  EXPECT_STREQ(cand.type_name(), "relay");
  EXPECT_EQ(cand.related_address().ToString(), "93.184.216.34:56143");
  EXPECT_EQ(cand.generation(), 0u);
  EXPECT_EQ(cand.username(), "EsAw");
  EXPECT_EQ(cand.network_id(), 1);
  EXPECT_EQ(cand.network_cost(), 10);

  auto tcp = CreateIceCandidate("", 0, kRealLines[6], &error);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->candidate().tcptype(), "passive");

  // A .local name is kept as a name; parsing does not look it up, so the address stays unresolved.
  auto named = CreateIceCandidate("", 0, kRealLines[8], &error);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->candidate().address().IsUnresolvedIP());
}

TEST(CandidateLineTest, ExtensionsInAnyOrder) {
  SdpParseError error;
  // This is kRealLines[1] with its extensions shuffled, the protocol in capitals and an unknown
  // pair added. The parser must skip `x-unknown` together with its value, and must hold rport
  // until raddr turns up later. Printing restores the fixed order and the lower case.
  auto c = CreateIceCandidate(
      "", 0,
      "candidate:842163049 1 UDP 1677729535 93.184.216.34 56143 typ srflx network-cost 10 ufrag "
      "EsAw rport 46243 x-unknown val generation 0 network-id 1 raddr 192.168.0.196",
      &error);
  ASSERT_TRUE(c) << error.description;
  EXPECT_EQ(c->ToString(), kRealLines[1]);
}

TEST(CandidateLineTest, RelatedPortWithoutAddressReadsBackTheSame) {
  SdpParseError error;
  auto c = CreateIceCandidate(
      "", 0, "candidate:1 1 udp 1 203.0.113.9 3478 typ relay x-raddr 1 rport 4000 generation 3",
      &error);
  ASSERT_TRUE(c) << error.description;
  const std::string printed = c->ToString();
  EXPECT_EQ(printed,
            "candidate:1 1 udp 1 203.0.113.9 3478 typ relay raddr 0.0.0.0 rport 4000 generation 3");
  auto again = CreateIceCandidate("", 0, printed, &error);
  ASSERT_TRUE(again) << error.description;
  EXPECT_EQ(again->ToString(), printed);
}

TEST(CandidateLineTest, HostNamePrintedEvenWhenResolved) {
  SdpParseError error;
  auto c = CreateIceCandidate("", 0, kRealLines[12], &error);
  ASSERT_TRUE(c);
  // The resolved IP is set on a copy. It becomes readable through ipaddr(), yet the printed line
  // must still carry the host name.
  Candidate resolved = c->candidate();
  IPAddress ip;
  ASSERT_TRUE(IPFromString("10.1.2.3", &ip));
  resolved.address().SetResolvedIP(ip);
  EXPECT_EQ(resolved.address().ipaddr(), ip);
  EXPECT_EQ(IceCandidate("", 0, resolved).ToString(), kRealLines[12]);
}

// Several entries sit just past a limit: component 257, priority 4294967296 (2^32, one more than
// 32 bits hold) and a foundation of 33 characters. Others are wrong only in context, such as a
// tcptype on a udp candidate, or a line break in the middle where a trailing one is accepted.
TEST(CandidateLineTest, MalformedLinesFail) {
  const char* const bad[] = {
      "",
      "candidate:",
      "a=",
      "candidat:1 1 udp 1 1.2.3.4 5 typ host",
      "candidate 1 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ",
      "candidate:1 1 udp 1 1.2.3.4 5 type host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ local",
      "candidate:1 x udp 1 1.2.3.4 5 typ host",
      "candidate:1 257 udp 1 1.2.3.4 5 typ host",
      "candidate:1 -1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 4294967296 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 70000 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5x typ host",
      "candidate:f@o 1 udp 1 1.2.3.4 5 typ host",
      "candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation x",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host network-id 70000",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host rport -5",
      "candidate:1 1 tcp 1 1.2.3.4 5 typ host tcptype sideways",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host ufrag a\n b",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host\r\ngeneration 0",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host tcptype active",
  };
  for (const char* line : bad) {
    // A fresh error for each line, so a description left by the previous one can't satisfy the
    // check below.
    SdpParseError error;
    EXPECT_EQ(CreateIceCandidate("", 0, line, &error), nullptr) << line;
    EXPECT_FALSE(error.description.empty()) << line;
    EXPECT_EQ(error.line, line);
  }
}

// The priority is (type preference << 24) + (local preference << 8) + (256 - component). For a
// host, 126 << 24 is 2113929216, 65535 << 8 adds 16776960 and component 1 adds 255, giving
// 2130706431. The relay case has local preference 0 and component 2: 2 << 24 plus 254 is 33554686.
TEST(CandidateTest, PriorityFormula) {
  EXPECT_EQ(Candidate::ComputePriority(ICE_TYPE_PREFERENCE_HOST, 65535, 1), 2130706431u);
  EXPECT_EQ(Candidate::ComputePriority(ICE_TYPE_PREFERENCE_SRFLX, 65535, 1), 1694498815u);
  EXPECT_EQ(Candidate::ComputePriority(ICE_TYPE_PREFERENCE_RELAY_UDP, 0, 2), 33554686u);
}

}  // namespace
}  // namespace webrtc
