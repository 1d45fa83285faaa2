#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <wrtc/interfaces/media/frame_transformer.hpp>

#include "transformer_test_support.hpp"

namespace wrtc::interfaces::media {
namespace {

using test::Bytes;
using test::FakeAudioFrame;
using test::FakeFrame;
using test::kH264;
using test::kKinds;
using test::kOpus;
using test::kVp8;
using test::RecordingCallback;
using test::ScriptedEncryptor;
using test::XorEncryptor;

constexpr uint8_t kVp9 = 102;  // not in the map
constexpr uint32_t kSsrc = 0x1234;
constexpr int64_t kTransformerSenderId = 987654321012;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Writes bits most significant first, for slice headers.
class BitWriter {
public:
    void Bits(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) Bit(((value >> i) & 1) != 0);
    }
    // Unsigned Exp-Golomb: as many zeros as value + 1 has bits after its first, then value + 1.
    void Ue(uint64_t value) {
        const uint64_t coded = value + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        Bits(0, length);
        Bits(coded, length + 1);
    }
    // Pads the last byte with ones, then appends `tail`.
    Bytes Finish(const Bytes& tail) {
        while (bit_ != 0) Bit(true);
        return Concat({bytes_, tail});
    }

private:
    void Bit(bool one) {
        if (bit_ == 0) bytes_.push_back(0);
        if (one) bytes_.back() |= static_cast<uint8_t>(0x80 >> bit_);
        bit_ = (bit_ + 1) % 8;
    }
    Bytes bytes_;
    int bit_ = 0;
};

// A coded slice NAL unit: its header byte, first_mb_in_slice, slice_type and
// pic_parameter_set_id, then `rest` bytes of slice data (no zero bytes, so no start codes).
Bytes Slice(uint8_t header, uint64_t firstMb, uint64_t sliceType, uint64_t pps, size_t rest) {
    BitWriter writer;
    writer.Bits(header, 8);
    writer.Ue(firstMb);
    writer.Ue(sliceType);
    writer.Ue(pps);
    return writer.Finish(Bytes(rest, 0xA5));
}

// A NAL unit of `size` bytes (header included) without zero bytes.
Bytes Unit(uint8_t header, size_t size) {
    Bytes unit(size, 0x5A);
    unit[0] = header;
    return unit;
}

const Bytes kLong = {0, 0, 0, 1};
const Bytes kShort = {0, 0, 1};

struct Harness {
    explicit Harness(bool outgoing, E2EEncryptor* encryptor,
                     FrameTransformer::LevelProvider provider = nullptr,
                     FrameTransformer::LevelObserver observer = nullptr)
        : transformer(webrtc::make_ref_counted<FrameTransformer>(
              outgoing, encryptor, kTransformerSenderId, kKinds, provider, observer)),
          callback(webrtc::make_ref_counted<RecordingCallback>()) {
        transformer->RegisterTransformedFrameCallback(callback);
    }
    void Video(const Bytes& data, uint8_t payloadType, uint32_t ssrc = kSsrc) {
        transformer->Transform(std::make_unique<FakeFrame>(data, payloadType, ssrc));
    }
    void Audio(const Bytes& data, uint8_t payloadType = kOpus) {
        transformer->Transform(std::make_unique<FakeAudioFrame>(data, payloadType, kSsrc));
    }

    webrtc::scoped_refptr<FrameTransformer> transformer;
    webrtc::scoped_refptr<RecordingCallback> callback;
};

// --- Outgoing audio: two suffix bytes, nothing clear -------------------------------------------

TEST(FrameTransformerTest, OutgoingAudioCarriesTheSendersLevel) {
    struct Case {
        const char* name;
        FrameTransformer::LevelProvider provider;
        uint8_t payloadType;
        uint8_t levelByte;
    };
    const Case cases[] = {
        {"level 30 with voice", [] { return std::pair<uint8_t, bool>(30, true); }, kOpus, 0x9E},
        {"level 30 without voice", [] { return std::pair<uint8_t, bool>(30, false); }, kOpus, 0x1E},
        {"no provider", nullptr, kOpus, 0x00},
        {"a provider that throws",
         []() -> std::pair<uint8_t, bool> { throw std::runtime_error("no level"); }, kOpus, 0x00},
        {"a level beyond 7 bits keeps its low bits",
         [] { return std::pair<uint8_t, bool>(0xC5, true); }, kOpus, 0xC5},
        {"an audio payload type missing from the map",
         [] { return std::pair<uint8_t, bool>(127, false); }, 0, 0x7F},
    };
    const Bytes opus = {0xFC, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x42};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncryptor encryptor;
        encryptor.results = {{0xEE, 0xEE}};
        Harness h(true, &encryptor, c.provider);
        h.Audio(opus, c.payloadType);
        ASSERT_EQ(encryptor.encryptCalls.size(), 1u);
        EXPECT_EQ(encryptor.encryptCalls[0].frame, Concat({opus, {0x01, c.levelByte}}));
        EXPECT_EQ(encryptor.encryptCalls[0].prefix, 0u);
        EXPECT_EQ(h.callback->frames, (std::vector<Bytes>{{0xEE, 0xEE}}));
    }
}

// --- Incoming audio: the suffix is stripped and the level reported ------------------------------

TEST(FrameTransformerTest, IncomingAudioLosesItsSuffix) {
    struct Case {
        const char* name;
        uint8_t payloadType;
        Bytes plaintext;
        Bytes expected;
        std::optional<std::pair<uint8_t, bool>> observed;
    };
    const Case cases[] = {
        {"level byte announced, voice",
         kOpus,
         {0xAA, 0xBB, 0x01, 0x9E},
         {0xAA, 0xBB},
         std::pair<uint8_t, bool>(30, true)},
        {"level byte announced, no voice",
         kOpus,
         {0xAA, 0x03, 0x05},
         {0xAA},
         std::pair<uint8_t, bool>(5, false)},
        {"no level byte: only the flags byte goes",
         kOpus,
         {0xAA, 0xBB, 0x00, 0x9E},
         {0xAA, 0xBB, 0x00},
         std::nullopt},
        {"only the suffix", kOpus, {0x01, 0x80}, {}, std::pair<uint8_t, bool>(0, true)},
        {"one byte stays as it is", kOpus, {0x01}, {0x01}, std::nullopt},
        {"an unknown payload type is only decrypted",
         kVp9,
         {0xAA, 0x01, 0x9E},
         {0xAA, 0x01, 0x9E},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncryptor encryptor;
        encryptor.results = {c.plaintext};
        std::vector<std::pair<uint8_t, bool>> observed;
        Harness h(false, &encryptor, nullptr,
                  [&](uint8_t level, bool voice) { observed.emplace_back(level, voice); });
        h.Audio({0x10, 0x20, 0x30}, c.payloadType);
        ASSERT_EQ(encryptor.decryptCalls.size(), 1u);
        EXPECT_EQ(encryptor.decryptCalls[0].first, kTransformerSenderId);
        EXPECT_EQ(encryptor.decryptCalls[0].second, (Bytes{0x10, 0x20, 0x30}));
        EXPECT_EQ(h.callback->frames, std::vector<Bytes>{c.expected});
        if (c.observed) {
            EXPECT_EQ(observed, (std::vector<std::pair<uint8_t, bool>>{*c.observed}));
        } else {
            EXPECT_TRUE(observed.empty());
        }
    }
}

TEST(FrameTransformerTest, IncomingFramesThatDoNotDecryptAreDropped) {
    ScriptedEncryptor encryptor;  // every answer empty
    int observed = 0;
    Harness h(false, &encryptor, nullptr, [&](uint8_t, bool) { ++observed; });
    h.Audio({0x01, 0x02, 0x01, 0x9E});
    h.Video({0x00, 0x00, 0x00, 0x01, 0x65}, kH264);
    EXPECT_EQ(encryptor.decryptCalls.size(), 2u);
    EXPECT_TRUE(h.callback->frames.empty());
    EXPECT_EQ(observed, 0);
}

// --- Outgoing VP8 and unknown video: clear prefix, no suffix, no validation --------------------

TEST(FrameTransformerTest, Vp8KeepsItsFrameTagReadable) {
    struct Case {
        const char* name;
        Bytes frame;
        size_t prefix;
    };
    Bytes keyFrame(20, 0x33), interFrame(20, 0x33), shortKeyFrame(6, 0x33);
    keyFrame[0] = 0x50;
    interFrame[0] = 0x9D;
    shortKeyFrame[0] = 0x50;
    const Case cases[] = {
        {"inter frame (bit 0 set)", interFrame, 1},
        {"key frame", keyFrame, 10},
        {"key frame shorter than its header", shortKeyFrame, 6},
        {"empty frame", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEncryptor encryptor;
        // A start code in the result is of no concern for VP8.
        encryptor.results = {{0x00, 0x00, 0x01, 0x00}};
        Harness h(true, &encryptor);
        h.Video(c.frame, kVp8);
        ASSERT_EQ(encryptor.encryptCalls.size(), 1u);
        EXPECT_EQ(encryptor.encryptCalls[0].frame, c.frame);
        EXPECT_EQ(encryptor.encryptCalls[0].prefix, c.prefix);
        EXPECT_EQ(h.callback->frames, (std::vector<Bytes>{{0x00, 0x00, 0x01, 0x00}}));
    }
}

TEST(FrameTransformerTest, VideoOfAnUnknownCodecGetsNoAudioSuffix) {
    ScriptedEncryptor encryptor;
    encryptor.results = {{0x00, 0x00, 0x01}};
    Harness h(true, &encryptor, [] { return std::pair<uint8_t, bool>(30, true); });
    const Bytes vp9 = {0x82, 0x49, 0x83, 0x42, 0x00, 0x05};
    h.Video(vp9, kVp9);
    ASSERT_EQ(encryptor.encryptCalls.size(), 1u);
    EXPECT_EQ(encryptor.encryptCalls[0].frame, vp9);
    EXPECT_EQ(encryptor.encryptCalls[0].prefix, 0u);
    EXPECT_EQ(h.callback->frames.size(), 1u);
}

TEST(FrameTransformerTest, OutgoingFramesThatDoNotEncryptAreDropped) {
    ScriptedEncryptor encryptor;
    Harness h(true, &encryptor);
    h.Audio({0x01});
    h.Video({0x9D, 0x01}, kVp8);
    h.Video(Concat({kLong, Slice(0x65, 0, 7, 0, 20)}), kH264);
    // Each tried once: an empty result is final, also for H.264.
    EXPECT_EQ(encryptor.encryptCalls.size(), 3u);
    EXPECT_TRUE(h.callback->frames.empty());
}

// --- Outgoing H.264: readable prefix and start codes ------------------------------------------

struct H264Case {
    std::string name;
    Bytes frame;
    Bytes plaintext;
    size_t prefix;
};

std::vector<H264Case> H264Cases() {
    std::vector<H264Case> cases;
    {
        // SPS of 10 bytes at 4, PPS of 4 bytes at 18, IDR slice at 26 whose header codes
        // first_mb_in_slice 0, slice_type 7, pic_parameter_set_id 0 (9 bits): readable up to
        // 14, 22 and 26 + 2 + 2 = 30.
        const Bytes frame =
            Concat({kLong, Unit(0x67, 10), kLong, Unit(0x68, 4), kLong, Slice(0x65, 0, 7, 0, 40)});
        cases.push_back({"parameter sets and an IDR slice", frame, frame, 30});
    }
    {
        const Bytes slice = Slice(0x65, 0, 7, 0, 40);
        cases.push_back({"a three-byte start code is lengthened and moves the prefix",
                         Concat({kShort, slice}), Concat({kLong, slice}), 3 + 4 + 1});
    }
    {
        // An SEI of 300 bytes, then the slice behind a three-byte start code at 304.
        const Bytes sei = Unit(0x06, 300), slice = Slice(0x65, 0, 7, 0, 40);
        cases.push_back({"a three-byte start code beyond byte 255",
                         Concat({kLong, sei, kShort, slice}), Concat({kLong, sei, kLong, slice}),
                         307 + 4 + 1});
    }
    {
        // The walk ends at the first slice (readable to 8); the second slice's start code comes
        // after the readable part and so does not move it.
        const Bytes first = Slice(0x65, 0, 7, 0, 20), second = Slice(0x41, 0, 5, 0, 30);
        cases.push_back({"a three-byte start code after the readable part",
                         Concat({kLong, first, kShort, second}),
                         Concat({kLong, first, kLong, second}), 8});
    }
    {
        // first_mb_in_slice 1000 (19 bits), slice_type 5 (5 bits), pps 3 (5 bits): 29 bits.
        const Bytes frame = Concat({kLong, Slice(0x41, 1000, 5, 3, 30)});
        cases.push_back({"a longer slice header", frame, frame, 4 + 2 + 4});
    }
    {
        // first_mb_in_slice 2^23 - 2 (45 bits, 22 of them leading zeros), slice_type 5,
        // pps 0: 51 bits of RBSP, so 2 + 7. The raw unit has an emulation-prevention byte after
        // its first two zeros (read without removing it, the header would end a byte earlier).
        const Bytes slice = {0x65, 0x00, 0x00, 0x03, 0x03, 0xFF, 0xFF, 0xF9, 0xBF, 0xAA, 0xAA};
        const Bytes frame = Concat({kLong, slice});
        cases.push_back(
            {"a slice header read past an emulation-prevention byte", frame, frame, 4 + 9});
    }
    {
        const Bytes frame = Concat({kLong, Bytes{0x65, 0x00, 0x00, 0x00, 0x00, 0x80}});
        cases.push_back({"a slice header that runs out of bits", frame, frame, 4 + 4});
    }
    {
        const Bytes frame = Concat({kLong, Bytes{0x65}});
        cases.push_back({"a slice of its NAL header alone", frame, frame, 4});
    }
    {
        const Bytes frame = Concat({kLong, Unit(0x09, 2), kLong, Slice(0x41, 0, 0, 0, 10)});
        cases.push_back(
            {"an access unit delimiter keeps only its header", frame, frame, 10 + 2 + 1});
    }
    {
        const Bytes frame = Concat({kLong, Unit(0x09, 2), kShort, kLong, Unit(0x01, 1)});
        // The delimiter's unit ends where a three-byte start code begins, whose unit is empty
        // (readable to 10) because a four-byte one follows at once; then a slice of its header
        // alone at 13. The short start code at 6 lies inside the readable part.
        cases.push_back({"an empty unit", frame,
                         Concat({kLong, Unit(0x09, 2), Bytes{0}, kShort, kLong, Unit(0x01, 1)}),
                         13 + 1});
    }
    {
        const Bytes frame = Slice(0x65, 0, 7, 0, 20);
        cases.push_back({"no start code", frame, frame, 0});
    }
    cases.push_back({"empty frame", {}, {}, 0});

    // Aggregation (24) and fragmentation (28) units inside a frame, each after an AUD (readable
    // to 5) and last in the frame.
    struct Odd {
        const char* name;
        Bytes unit;
        size_t readable;  // from its header byte on
    };
    const Odd odds[] = {
        {"STAP-A of two bytes", {0x18, 0x01}, 1},
        {"STAP-A of three bytes", {0x18, 0x05, 0x05}, 3},
        {"STAP-A starting with a slice", {0x18, 0x05, 0x05, 0x65, 0x88, 0x80, 0x11, 0x22}, 7},
        {"STAP-A starting with an SPS", {0x18, 0x05, 0x05, 0x67, 0x42, 0x80, 0x11, 0x22}, 3},
        {"FU-A of one byte", {0x1C}, 1},
        {"FU-A starting a coded slice", {0x1C, 0x85, 0x88, 0x80, 0x11, 0x22, 0x33}, 6},
        {"FU-A continuing a coded slice", {0x1C, 0x05, 0x88, 0x80, 0x11, 0x22, 0x33}, 2},
        {"FU-A starting an SPS", {0x1C, 0x87, 0x88, 0x80, 0x11, 0x22, 0x33}, 2},
    };
    for (const Odd& odd : odds) {
        const Bytes frame = Concat({kLong, Unit(0x09, 2), kLong, odd.unit});
        cases.push_back({odd.name, frame, frame, 10 + odd.readable});
    }
    {
        // Readable past the end of the frame: the prefix is the whole frame.
        const Bytes frame = Concat({kLong, Bytes{0x18, 0x05, 0x05, 0x65}});
        cases.push_back({"a readable part past the end", frame, frame, frame.size()});
    }
    return cases;
}

TEST(FrameTransformerTest, H264KeepsHeadersReadableAndStartCodesLong) {
    for (const H264Case& c : H264Cases()) {
        SCOPED_TRACE(c.name);
        ScriptedEncryptor encryptor;
        encryptor.results = {Bytes(c.prefix + 8, 0x77)};
        Harness h(true, &encryptor);
        h.Video(c.frame, kH264);
        ASSERT_EQ(encryptor.encryptCalls.size(), 1u);
        EXPECT_EQ(encryptor.encryptCalls[0].frame, c.plaintext);
        EXPECT_EQ(encryptor.encryptCalls[0].prefix, c.prefix);
        EXPECT_EQ(h.callback->frames.size(), 1u);
    }
}

// --- Validation of encrypted H.264 --------------------------------------------------------------

TEST(FrameTransformerTest, EncryptedH264MustHoldNoStartCodeAfterItsPrefix) {
    // The example frame: 30 readable bytes.
    const Bytes frame =
        Concat({kLong, Unit(0x67, 10), kLong, Unit(0x68, 4), kLong, Slice(0x65, 0, 7, 0, 40)});
    const Bytes clear(frame.begin(), frame.begin() + 30);
    struct Case {
        const char* name;
        Bytes result;
        bool accepted;
    };
    Bytes prefixEndsInZeros = clear;
    prefixEndsInZeros[28] = prefixEndsInZeros[29] = 0;
    const Case cases[] = {
        {"the prefix alone, start codes and all", clear, true},
        {"no zeros after the prefix", Concat({clear, Bytes(50, 0x11)}), true},
        {"00 00 02 after the prefix", Concat({clear, Bytes{0x00, 0x00, 0x02, 0x11}}), true},
        {"00 00 01 after the prefix", Concat({clear, Bytes{0x11, 0x00, 0x00, 0x01, 0x11, 0x22}}),
         false},
        {"00 00 00 01 after the prefix", Concat({clear, Bytes{0x11, 0x00, 0x00, 0x00, 0x01, 0x11}}),
         false},
        {"a start code begun by the prefix's last two bytes",
         Concat({prefixEndsInZeros, Bytes{0x01, 0x11, 0x22, 0x33}}), false},
        {"00 00 01 as the last three bytes begins no unit",
         Concat({clear, Bytes{0x11, 0x22, 0x00, 0x00, 0x01}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes fallback = Concat({clear, Bytes(8, 0x42)});
        ScriptedEncryptor encryptor;
        encryptor.results = {c.result, fallback};
        Harness h(true, &encryptor);
        h.Video(frame, kH264);
        ASSERT_EQ(encryptor.encryptCalls.size(), c.accepted ? 1u : 2u);
        // Each attempt encrypts the same plaintext again.
        for (const auto& call : encryptor.encryptCalls) {
            EXPECT_EQ(call.frame, frame);
            EXPECT_EQ(call.prefix, 30u);
        }
        EXPECT_EQ(h.callback->frames, std::vector<Bytes>{c.accepted ? c.result : fallback});
    }
}

TEST(FrameTransformerTest, FourRejectedEncryptionsDropTheFrame) {
    // No start code in the frame: nothing is readable, the scan starts at 0.
    const Bytes frame = Slice(0x41, 0, 0, 0, 10);
    const Bytes bad = {0x00, 0x00, 0x01, 0x05};
    ScriptedEncryptor encryptor;
    encryptor.results = {bad, bad, bad, bad, Bytes{0x05}};
    Harness h(true, &encryptor);
    h.Video(frame, kH264);
    EXPECT_EQ(encryptor.encryptCalls.size(), 4u);
    EXPECT_TRUE(h.callback->frames.empty());
    // The fifth answer is still there for the next frame.
    h.Video(frame, kH264);
    EXPECT_EQ(encryptor.encryptCalls.size(), 5u);
    EXPECT_EQ(h.callback->frames, std::vector<Bytes>{Bytes{0x05}});
}

// --- Callbacks --------------------------------------------------------------------------------

TEST(FrameTransformerTest, FramesGoToTheirSsrcsCallbackElseTheGeneralOne) {
    XorEncryptor encryptor;
    const auto transformer =
        webrtc::make_ref_counted<FrameTransformer>(true, &encryptor, 0, kKinds, nullptr, nullptr);
    const auto general = webrtc::make_ref_counted<RecordingCallback>();
    const auto layer1 = webrtc::make_ref_counted<RecordingCallback>();
    const auto layer2 = webrtc::make_ref_counted<RecordingCallback>();
    auto send = [&](uint32_t ssrc) {
        transformer->Transform(std::make_unique<FakeFrame>(Bytes{0x9D, 0x01, 0x02}, kVp8, ssrc));
    };

    // Nothing registered: dropped without asking the encryptor.
    send(1);
    EXPECT_TRUE(encryptor.encryptCalls.empty());

    transformer->RegisterTransformedFrameSinkCallback(layer1, 1);
    transformer->RegisterTransformedFrameSinkCallback(layer2, 2);
    send(1);
    send(2);
    send(3);  // no callback of its own and no general one: dropped
    EXPECT_EQ(layer1->frames.size(), 1u);
    EXPECT_EQ(layer2->frames.size(), 1u);

    transformer->RegisterTransformedFrameCallback(general);
    send(3);
    transformer->UnregisterTransformedFrameSinkCallback(2);
    send(2);
    // A null entry counts as none.
    transformer->RegisterTransformedFrameSinkCallback(nullptr, 1);
    send(1);
    // The kit's general unregistration leaves the general callback in place.
    transformer->UnregisterTransformedFrameCallback();
    send(4);
    EXPECT_EQ(layer1->frames.size(), 1u);
    EXPECT_EQ(layer2->frames.size(), 1u);
    EXPECT_EQ(general->frames.size(), 4u);

    // Re-registering replaces.
    const auto replacement = webrtc::make_ref_counted<RecordingCallback>();
    transformer->RegisterTransformedFrameCallback(replacement);
    transformer->RegisterTransformedFrameSinkCallback(replacement, 2);
    send(2);
    send(5);
    EXPECT_EQ(general->frames.size(), 4u);
    EXPECT_EQ(replacement->frames.size(), 2u);
}

// Senders on several threads while another re-registers: every frame reaches exactly one
// callback (which hands it, from inside Transform, straight to the receiving transformer) and
// decrypts to what was sent, each sender's frames in order.
TEST(FrameTransformerTest, ConcurrentTransformsAndRegistrations) {
    XorEncryptor encryptor;
    const auto outgoing =
        webrtc::make_ref_counted<FrameTransformer>(true, &encryptor, 0, kKinds, nullptr, nullptr);
    const auto incoming = webrtc::make_ref_counted<FrameTransformer>(
        false, &encryptor, kTransformerSenderId, kKinds, nullptr, nullptr);
    const auto received = webrtc::make_ref_counted<RecordingCallback>();
    incoming->RegisterTransformedFrameCallback(received);

    // Hands each encrypted frame straight to the incoming transformer, as a loopback would.
    class Relay : public webrtc::TransformedFrameCallback {
    public:
        explicit Relay(FrameTransformer* next) : next_(next) {}
        void OnTransformedFrame(
            std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
            next_->Transform(std::move(frame));
        }

    private:
        FrameTransformer* next_;
    };
    const auto general = webrtc::make_ref_counted<Relay>(incoming.get());
    outgoing->RegisterTransformedFrameCallback(general);

    constexpr int kThreads = 4;
    constexpr int kFrames = 300;
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        const auto layer = webrtc::make_ref_counted<Relay>(incoming.get());
        while (!done.load()) {
            outgoing->RegisterTransformedFrameSinkCallback(layer, 0);
            outgoing->UnregisterTransformedFrameSinkCallback(0);
            outgoing->RegisterTransformedFrameCallback(general);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                const Bytes frame = {0x9D, static_cast<uint8_t>(t), static_cast<uint8_t>(i),
                                     static_cast<uint8_t>(i >> 8)};
                outgoing->Transform(std::make_unique<FakeFrame>(frame, kVp8, 0));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    done = true;
    registrar.join();

    const std::vector<Bytes> frames = received->Frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kThreads * kFrames));
    std::vector<int> perThread(kThreads, 0);
    for (const Bytes& frame : frames) {
        ASSERT_EQ(frame.size(), 4u);
        EXPECT_EQ(frame[0], 0x9D);
        ASSERT_LT(frame[1], kThreads);
        // Each sender's frames arrive in its own order.
        EXPECT_EQ(frame[2] | (frame[3] << 8), perThread[frame[1]]++);
    }
}

TEST(FrameTransformerTest, TheFrameComesBackBeforeTransformReturns) {
    XorEncryptor encryptor;
    const auto transformer =
        webrtc::make_ref_counted<FrameTransformer>(true, &encryptor, 0, kKinds, nullptr, nullptr);
    class Marker : public webrtc::TransformedFrameCallback {
    public:
        void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface>) override {
            thread = std::this_thread::get_id();
        }
        std::optional<std::thread::id> thread;
    };
    const auto marker = webrtc::make_ref_counted<Marker>();
    transformer->RegisterTransformedFrameCallback(marker);
    transformer->Transform(std::make_unique<FakeAudioFrame>(Bytes{1, 2, 3}, kOpus, kSsrc));
    ASSERT_TRUE(marker->thread.has_value());
    EXPECT_EQ(*marker->thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace wrtc::interfaces::media
