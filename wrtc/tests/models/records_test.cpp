/*
 * Checks the plain records that carry data between the kit and the code using it. Two of them are
 * built from kit candidates, so their text has to keep what the kit object held. The others are
 * tested for their starting values, for comparison field by field and for whether they copy, move
 * or just point to the bytes given. The numeric values of the segment enumerations are fixed here
 * as well.
 */
#include <gtest/gtest.h>

#include <wrtc/models/audio_frame.hpp>
#include <wrtc/models/connection_description.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/ice_candidate.hpp>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/models/rtc_on_data_event.hpp>

#include "kit/p2p/candidate.h"
#include "kit/p2p/ice_candidate.h"

namespace {

using wrtc::models::CandidateDescription;
using wrtc::models::ConnectionDescription;
using wrtc::models::RouteDescription;

TEST(Records, IceCandidateFromKitCandidateKeepsItsLine) {
    const std::string line =
        "candidate:842163049 1 udp 1677729535 127.0.0.1 51472 typ srflx raddr 127.0.0.2 rport "
        "4000 generation 0 ufrag abcd network-cost 10";
    webrtc::SdpParseError error;
    // The mid is 0 and the line index is 1, so mixing up the two would show below.
    const auto parsed = webrtc::CreateIceCandidate("0", 1, line, &error);
    ASSERT_NE(parsed, nullptr) << error.description;
    const wrtc::models::IceCandidate candidate(*parsed);
    EXPECT_EQ(candidate.mid, "0");
    EXPECT_EQ(candidate.mLine, 1);
    // The text is the kit's own output and need not equal the input line character by character,
    // so the test compares with ToString and then parses the text again.
    EXPECT_EQ(candidate.sdp, parsed->ToString());
    // The text must parse back to the same candidate.
    const auto again =
        webrtc::CreateIceCandidate(candidate.mid, candidate.mLine, candidate.sdp, &error);
    ASSERT_NE(again, nullptr) << error.description;
    EXPECT_TRUE(again->candidate().IsEquivalent(parsed->candidate()));
    EXPECT_EQ(again->candidate().related_address(), parsed->candidate().related_address());
}

TEST(Records, CandidateDescriptionFromKitCandidate) {
    webrtc::Candidate candidate;
    candidate.set_protocol("tcp");
    candidate.set_type(webrtc::IceCandidateType::kRelay);
    candidate.set_address(webrtc::SocketAddress("127.0.0.1", 3478));
    const CandidateDescription description(candidate);
    // The kit's relay type becomes the word "relay", and address and port are joined by a colon.
    EXPECT_EQ(description.protocol, "tcp");
    EXPECT_EQ(description.type, "relay");
    EXPECT_EQ(description.address, "127.0.0.1:3478");
}

TEST(Records, DescriptionsCompareEveryField) {
    const CandidateDescription a{"udp", "host", "127.0.0.1:1"};
    const ConnectionDescription pair{a, {"udp", "srflx", "127.0.0.1:2"}};
    ConnectionDescription same = pair;
    EXPECT_TRUE(same == pair);
    EXPECT_FALSE(same != pair);
    // The plus sign turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the braced list would have no common element type.
    for (auto change : {+[](ConnectionDescription& d) { d.local.protocol = "UDP"; },
                        +[](ConnectionDescription& d) { d.local.type = "prflx"; },
                        +[](ConnectionDescription& d) { d.remote.address = "127.0.0.1:3"; }}) {
        // Starts from a fresh copy on each round, so exactly one field differs and that field
        // alone must make the pair unequal.
        ConnectionDescription changed = pair;
        change(changed);
        EXPECT_TRUE(changed != pair);
        EXPECT_FALSE(changed == pair);
    }
    const RouteDescription route{"local", "remote"};
    EXPECT_EQ(route, (RouteDescription{"local", "remote"}));
    // Strings are compared exactly: a trailing space or a different case makes another route.
    EXPECT_NE(route, (RouteDescription{"local", "remote "}));
    EXPECT_NE(route, (RouteDescription{"Local", "remote"}));
}

TEST(Records, OnDataEventStartsAtMonoSixteenBitFortyEightKilohertz) {
    // 480 frames of one 16-bit channel take 960 bytes, which is 10 ms at 48 kHz.
    const uint8_t samples[960] = {};
    wrtc::models::RTCOnDataEvent event(samples, 480);
    // The event keeps the pointer and copies nothing, so the samples must outlive it.
    EXPECT_EQ(event.audioData, samples);
    EXPECT_EQ(event.numberOfFrames, 480);
    EXPECT_EQ(event.sampleRate, 48000);
    EXPECT_EQ(event.bitsPerSample, 16);
    EXPECT_EQ(event.channelCount, 1);
    event.sampleRate = 44100;
    event.channelCount = 2;
    EXPECT_EQ(event.sampleRate, 44100);
    EXPECT_EQ(event.channelCount, 2);
}

// Apart from the SSRC the fields start at null or zero, so a reader can tell a frame that has not
// been filled.
TEST(Records, AudioFrameStartsEmpty) {
    const wrtc::models::AudioFrame frame(0xDEADBEEF);
    EXPECT_EQ(frame.ssrc, 0xDEADBEEFu);
    EXPECT_EQ(frame.data, nullptr);
    EXPECT_EQ(frame.size, 0u);
    EXPECT_EQ(frame.sampleRate, 0u);
    EXPECT_EQ(frame.channels, 0u);
}

TEST(Records, FrameCarriesItsBytesAndMetadata) {
    const wrtc::models::FrameData empty;
    EXPECT_EQ(empty.absoluteCaptureTimestampMs, 0);
    EXPECT_EQ(empty.rotation, webrtc::kVideoRotation_0);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.height, 0);

    // The timestamp does not fit in 32 bits, so it would come back changed from a narrower field.
    const wrtc::models::FrameData data(1700000000123, webrtc::kVideoRotation_270, 640, 360);
    std::vector<uint8_t> bytes = {1, 2, 3};
    // Taken before the move: a moved vector hands over its heap block, so an equal address
    // afterwards proves that no copy was made.
    const uint8_t* storage = bytes.data();
    const wrtc::models::Frame frame(-5, std::move(bytes), data);
    EXPECT_EQ(frame.ssrc, -5);
    EXPECT_EQ(frame.data.data(), storage);  // moved in, not copied
    EXPECT_EQ(frame.frameData, data);
    EXPECT_EQ(static_cast<int>(frame.frameData.rotation), 270);
}

// Code outside C++ may rely on these numbers, so adding an enumerator in the middle, which shifts
// the later ones, would fail here.
TEST(Records, SegmentStatusValuesMatchTheScriptEnumerations) {
    using Segment = wrtc::models::MediaSegment;
    EXPECT_EQ(static_cast<int>(Segment::Status::Pending), 0);
    EXPECT_EQ(static_cast<int>(Segment::Status::Ready), 1);
    EXPECT_EQ(static_cast<int>(Segment::Part::Status::NotReady), 0);
    EXPECT_EQ(static_cast<int>(Segment::Part::Status::ResyncNeeded), 1);
    EXPECT_EQ(static_cast<int>(Segment::Part::Status::Downloading), 2);
    EXPECT_EQ(static_cast<int>(Segment::Part::Status::Success), 3);
    const Segment::Part part;
    EXPECT_EQ(part.status, Segment::Part::Status::NotReady);
    EXPECT_FALSE(part.data.has_value());
    const Segment::Video video;
    // Starts below zero, so it cannot be mistaken for a timestamp of 0.
    EXPECT_EQ(video.lastPts, -1.0);
    EXPECT_EQ(video.pendingPart, nullptr);
}

}  // namespace
