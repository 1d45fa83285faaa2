// Compound RTCP packets per second through the kit's parser, each packet of the compound handed
// over parsed. run.sh times aiortc's parser on the same bytes (printed by --packets) and prints
// the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/rtp/rtcp_compound.h"

namespace {

using namespace webrtc::rtcp;

ReportBlock Block(uint32_t ssrc) {
    ReportBlock block;
    block.SetMediaSsrc(ssrc);
    block.SetFractionLost(3);
    block.SetCumulativeLost(120);
    block.SetExtHighestSeqNum(0x0001f00d);
    block.SetJitter(230);
    block.SetLastSr(0x12345678);
    block.SetDelayLastSr(0x00018000);
    return block;
}

// What a sending audio or video stream sends every few seconds, and what a receiver sends with
// its feedback: the two compound packets a call carries most.
const std::map<std::string, std::vector<uint8_t>>& Packets() {
    static const auto packets = [] {
        std::map<std::string, std::vector<uint8_t>> out;
        SenderReport sr;
        sr.SetSenderSsrc(0x11111111);
        sr.SetNtp(webrtc::NtpTime(0xe7a1b2c3d4e5f607));
        sr.SetRtpTimestamp(0x01020304);
        sr.SetPacketCount(5000);
        sr.SetOctetCount(6'000'000);
        sr.AddReportBlock(Block(0x22222222));
        Sdes sdes;
        sdes.AddCName(0x11111111, "DefaultRtcpCname");
        out["sr_sdes"] = CompoundPacket().Append(sr).Append(sdes).Release();

        ReceiverReport rr;
        rr.SetSenderSsrc(0x33333333);
        rr.AddReportBlock(Block(0x44444444));
        Remb remb;
        remb.SetSenderSsrc(0x33333333);
        remb.SetBitrateBps(2'500'000);
        remb.SetSsrcs({0x44444444});
        Nack nack;
        nack.SetSenderSsrc(0x33333333);
        nack.SetMediaSsrc(0x44444444);
        nack.SetPacketIds({1000, 1001, 1003, 1020});
        Sdes rr_sdes;
        rr_sdes.AddCName(0x33333333, "DefaultRtcpCname");
        out["rr_sdes_remb_nack"] =
            CompoundPacket().Append(rr).Append(rr_sdes).Append(remb).Append(nack).Release();
        return out;
    }();
    return packets;
}

void BM_ParseCompound(benchmark::State& state, const std::string& name) {
    const std::vector<uint8_t>& bytes = Packets().at(name);
    size_t parsed = 0;
    for (auto _ : state) {
        webrtc::rtcp::ParseCompoundPacket(bytes, [&](const Packet& p) {
            benchmark::DoNotOptimize(&p);
            ++parsed;
        });
    }
    benchmark::DoNotOptimize(parsed);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_CAPTURE(BM_ParseCompound, sr_sdes, std::string("sr_sdes"));
BENCHMARK_CAPTURE(BM_ParseCompound, rr_sdes_remb_nack, std::string("rr_sdes_remb_nack"));

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--packets") == 0) {
        for (const auto& [name, bytes] : Packets()) {
            std::printf("%s ", name.c_str());
            for (uint8_t b : bytes) std::printf("%02x", b);
            std::printf("\n");
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
