// The core object's broadcast requests: a broadcast call asks for parts and for the time only
// when a handler is there to take the request, so that a handler set later is still asked.
// Every broadcast stream runs its tasks on the process-wide signaling thread; a blocking call
// there tells the test that the answers it gave have been acted on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "call_test_support.hpp"
#include "kit/base/fake_clock.h"
#include "sonorix.hpp"

namespace sonorix::testing {
namespace {

using PartStatus = Sonorix::PartStatus;
using Request = wrtc::models::SegmentPartRequest;

constexpr int64_t kBroadcastChat = 31;
const std::string kRtmp = R"({"rtmp":true})";
// A broadcast time on a whole second: its segments start 2 s before it, and a segment's id is
// its start plus one second.
constexpr int64_t kTime = 1'797'430'430'000;
constexpr int64_t kFirstId = kTime - 1000;

// The segments whose parts a call was asked for.
class PartRequests : public Waitable {
public:
    void add(int64_t chatId, const Request& request) {
        update([&] { segments.emplace_back(chatId, request.segmentId); });
    }
    bool wait_for(int64_t chatId, int64_t segmentId) const {
        return wait([&] {
            return std::find(segments.begin(), segments.end(), std::pair{chatId, segmentId}) !=
                   segments.end();
        });
    }

private:
    std::vector<std::pair<int64_t, int64_t>> segments;
};

class BroadcastRequestsTest : public ::testing::Test {
protected:
    ~BroadcastRequestsTest() override { core.reset(); }

    static void settle_streams() {
        wrtc::interfaces::peer_connection::PeerConnectionFactory::get_or_create_default()
            ->signaling_thread()
            .BlockingCall([] {});
    }

    // The kit clock before the core's update thread; it holds the stream's time retries.
    webrtc::ScopedFakeClock clock;
    std::unique_ptr<Sonorix> core = std::make_unique<Sonorix>();
    Recorder<int64_t> times;
    PartRequests parts;
};

TEST_F(BroadcastRequestsTest, PartsWantedBeforeAPartHandlerIsSetAreAskedForOnceOneIs) {
    core->on_request_broadcast_timestamp(times.listener());
    core->create_call(kBroadcastChat);
    core->connect(kBroadcastChat, kRtmp, false);
    ASSERT_TRUE(times.wait_for(1));
    core->send_broadcast_timestamp(kBroadcastChat, kTime);
    // An answer makes the stream ask at once for the parts it still misses: those of the two
    // segments after the first, with no handler to take the requests.
    core->send_broadcast_part(kBroadcastChat, kFirstId, 0, PartStatus::Success, false, Sonorix::Bytes{});
    settle_streams();

    core->on_request_broadcast_part(
        [this](int64_t chatId, Request request) { parts.add(chatId, request); });
    EXPECT_TRUE(parts.wait_for(kBroadcastChat, kFirstId + 1000));
    EXPECT_TRUE(parts.wait_for(kBroadcastChat, kFirstId + 2000));
}

TEST_F(BroadcastRequestsTest, ATimeHandlerSetLaterIsAskedForTheTime) {
    core->create_call(kBroadcastChat);
    core->connect(kBroadcastChat, kRtmp, false);
    // A time the host gives unasked, then a resynchronisation that asks for the time anew with
    // no handler to take the request.
    core->send_broadcast_timestamp(kBroadcastChat, kTime);
    core->send_broadcast_part(kBroadcastChat, kFirstId, 0, PartStatus::ResyncNeeded, false, std::nullopt);
    settle_streams();

    core->on_request_broadcast_timestamp(times.listener());
    ASSERT_TRUE(times.wait_for(1));
    EXPECT_EQ(times.events().front(), kBroadcastChat);
}

}  // namespace
}  // namespace sonorix::testing
