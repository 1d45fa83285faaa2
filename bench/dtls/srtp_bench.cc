// SRTP protect + unprotect of 1200-byte RTP packets with AEAD AES-128-GCM: through the kit's
// SRTP transport (the path every sent and received packet takes) against a bare libsrtp2 loop
// over the same packets and keys. Prints packets per second for both and their ratio.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/base/field_trials.h"
#include "kit/dtls/srtp_suites.h"
#include "kit/dtls/srtp_transport.h"

namespace {

using namespace webrtc;

constexpr size_t kPacketSize = 1200;
// A 16-byte AES-128 master key followed by the 12-byte salt that GCM uses, 28 bytes in one buffer.
constexpr size_t kKeySize = 16 + 12;

// Builds a repeatable key from a seed, so both benchmarks can use the same one: Key(1) is 1, 4, 7
// and so on up to 82, and Key(2) starts 2, 5, 8.
std::vector<uint8_t> Key(uint8_t seed) {
    std::vector<uint8_t> key(kKeySize);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 3);
    return key;
}

// Fills the 12-byte RTP header and leaves the payload alone: version 2 with no extension or CSRC,
// payload type 111, a zero timestamp and a constant SSRC. The sequence number is big-endian, so
// 300 becomes 0x01, 0x2C.
void WriteHeader(uint8_t* packet, uint16_t seq) {
    packet[0] = 0x80;
    packet[1] = 111;
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    std::memset(packet + 4, 0, 4);
    packet[8] = 0x12, packet[9] = 0x34, packet[10] = 0x56, packet[11] = 0x78;
}

void BM_KitSrtpTransport(benchmark::State& state) {
    FieldTrials trials("");
    SrtpTransport sender(true, trials);
    SrtpTransport receiver(true, trials);
    sender.SetRtpParams(kSrtpAeadAes128Gcm, Key(1), kSrtpAeadAes128Gcm, Key(2));
    // The keys are swapped against the sender's, so what one side protects with Key(1) the other
    // opens with Key(1).
    receiver.SetRtpParams(kSrtpAeadAes128Gcm, Key(2), kSrtpAeadAes128Gcm, Key(1));
    std::vector<uint8_t> clear(kPacketSize, 0x5a);
    uint16_t seq = 0;
    for (auto _ : state) {
        // The number must advance for each packet, or the receiver's replay check would refuse it
        // as a duplicate.
        WriteHeader(clear.data(), ++seq);
        // Protection changes the packet in place, so each pass starts from a new copy of the clear
        // bytes; the bare loop pays for a memcpy in the same spot.
        CopyOnWriteBuffer packet(clear.data(), clear.size());
        if (!sender.ProtectRtp(packet) || !receiver.UnprotectRtp(packet)) {
            state.SkipWithError("SRTP failed");
            break;
        }
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareLibsrtp(benchmark::State& state) {
    srtp_init();
    std::vector<uint8_t> key = Key(1);
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.key = key.data();
    // The receiver tracks the last 1024 packets for replay, and the sender is allowed to protect
    // an index again.
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    policy.ssrc.type = ssrc_any_outbound;
    srtp_t sender = nullptr;
    srtp_create(&sender, &policy);
    // Both sessions share one policy and key; only the direction differs. The key buffer is
    // referenced by pointer, so it must outlive both srtp_create calls.
    policy.ssrc.type = ssrc_any_inbound;
    srtp_t receiver = nullptr;
    srtp_create(&receiver, &policy);
    std::vector<uint8_t> clear(kPacketSize, 0x5a);
    // Protecting appends the 16-byte GCM tag, turning 1200 bytes into 1216, so the buffer needs
    // room for the trailer.
    std::vector<uint8_t> buffer(kPacketSize + SRTP_MAX_TRAILER_LEN);
    uint16_t seq = 0;
    for (auto _ : state) {
        WriteHeader(clear.data(), ++seq);
        std::memcpy(buffer.data(), clear.data(), clear.size());
        // Both calls update the length, to 1216 and back to 1200, which is why it is set anew for
        // each packet.
        int length = static_cast<int>(kPacketSize);
        if (srtp_protect(sender, buffer.data(), &length) != srtp_err_status_ok ||
            srtp_unprotect(receiver, buffer.data(), &length) != srtp_err_status_ok) {
            state.SkipWithError("SRTP failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    srtp_dealloc(sender);
    srtp_dealloc(receiver);
}

BENCHMARK(BM_KitSrtpTransport);
BENCHMARK(BM_BareLibsrtp);

// Collects each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Runs without iterations have no usable time and are left out, so main finds no value
            // for them.
            if (run.iterations > 0) {
                ns_per_packet[run.benchmark_name()] =
                    run.GetAdjustedRealTime();  // in the run's time unit (ns)
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_packet;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Indexing the map yields 0 for a benchmark that was filtered out or failed, and the check
    // below then drops the ratio line.
    const double kit = reporter.ns_per_packet["BM_KitSrtpTransport"];
    const double bare = reporter.ns_per_packet["BM_BareLibsrtp"];
    if (kit > 0 && bare > 0) {
        // Times turn into rates by dividing 1e9 ns by them. At 2000 ns for the kit and 1600 ns
        // bare, that is 500000 against 625000 packets/s and a ratio of 0.8, so below 1 means the
        // kit is slower.
        std::printf("SRTP AES-GCM-128 1200-byte protect+unprotect: kit %.0f packets/s, bare libsrtp2 "
                    "%.0f packets/s, ratio kit/bare %.3f\n",
                    1e9 / kit, 1e9 / bare, bare / kit);
    }
    return 0;
}
