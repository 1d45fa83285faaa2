// Arbitrary bytes as the RTCP of a Call's transport: routed to an audio send stream, an audio
// receive stream and congestion control, then the Call's timers run. Nothing may crash, and the
// target must stay within the configured limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kit/base/checks.h"
#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/environment.h"
#include "kit/base/fake_clock.h"
#include "kit/call/call.h"
#include "kit/call/testing/simulated_network.h"
#include "kit/call/testing/simulated_task_queue.h"

namespace {

class NullTransport : public webrtc::Transport {
public:
    bool SendRtp(std::span<const uint8_t>, const webrtc::RtpPacketOptions&) override {
        return true;
    }
    bool SendRtcp(std::span<const uint8_t>) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace webrtc;
    ScopedFakeClock clock;
    clock.SetTime(Timestamp::Seconds(1000));
    test::SimulatedNetwork network(clock, {}, {}, 1);
    test::SimulatedTaskQueue worker(network);
    NullTransport transport;
    CallConfig config(CreateEnvironment(), &worker);
    config.bitrate_config = {
        .min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 2'000'000};
    auto call = Call::Create(config);

    // SSRCs that the packets in the seed corpus name.
    AudioSendStream::Config send;
    send.ssrc = 0x12345678;
    send.extensions = {{RtpExtension::kTransportSequenceNumberUri, 3}};
    send.transport = &transport;
    send.rtcp_random_seed = 1;
    AudioSendStream* send_stream = call->CreateAudioSendStream(std::move(send));
    send_stream->Start();
    AudioReceiveStream::Config receive;
    receive.remote_ssrc = 0x00000001;
    receive.local_ssrc = 0x12345678;
    receive.rtcp_send_transport = &transport;
    receive.rtcp_random_seed = 2;
    call->CreateAudioReceiveStream(std::move(receive));

    call->Receiver()->DeliverRtcpPacket(CopyOnWriteBuffer(std::span<const uint8_t>(data, size)));
    network.RunFor(TimeDelta::Millis(200));
    const int target = call->GetStats().send_bandwidth_bps;
    RTC_CHECK(target >= 30'000 && target <= 2'000'000);
    return 0;
}
