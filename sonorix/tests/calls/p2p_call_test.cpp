// The private call: its key exchange and refusals without a network, and two calls in one process
// whose signaling a relay thread carries like a script, connected over loopback with audio both
// ways.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <wrtc/crypto/hash.hpp>
#include <wrtc/interfaces/native_connection.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/interfaces/private_call_link.hpp>

#include "exceptions/exceptions.hpp"
#include "instances/conference_call.hpp"
#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"
#include "kit/p2p/tests/turn_server.h"
#include "media/media_description.hpp"
#include "p2p_test_support.hpp"
#include "tests/support/reflector/test_reflector.hpp"

namespace sonorix::testing {
namespace {

using instances::CallInterface;
using instances::P2PCall;
using media::AudioDescription;
using media::MediaDescription;
using media::MediaSource;
using media::testing::lines_with;
using Mode = media::StreamManager::Mode;
using State = ConnectionInfo::State;

std::shared_ptr<wrtc::interfaces::NetworkInterface> native(
    std::vector<wrtc::models::RTCServer> servers, bool p2pAllowed, bool outgoing,
    const wrtc::utils::json& custom) {
    return std::make_shared<wrtc::interfaces::NativeConnection>(std::move(servers), p2pAllowed,
                                                                outgoing, custom);
}

template <typename Error, typename Operation>
std::string refusal(Operation&& operation) {
    try {
        operation();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("another exception: ") + e.what();
    }
    return "no exception";
}

// Key exchange.

class P2PExchangeTest : public ::testing::Test {
protected:
    P2PExchangeTest() : update(wrtc::utils::SafeThread::Create()) { update->Start(); }
    ~P2PExchangeTest() override {
        for (const auto& call : calls) {
            call->stop();
        }
        update->Stop();
    }
    std::shared_ptr<P2PCall> make() {
        calls.push_back(std::make_shared<P2PCall>(*update, native));
        calls.back()->init();
        return calls.back();
    }

    std::unique_ptr<wrtc::utils::SafeThread> update;
    std::vector<std::shared_ptr<P2PCall>> calls;
};

TEST_F(P2PExchangeTest, BothSidesAgreeOnTheKeyFingerprintAndTheEmoji) {
    const auto caller = make();
    const auto callee = make();
    Recorder<std::string> callerEmojis;
    Recorder<std::string> calleeEmojis;
    caller->on_update_emojis(callerEmojis.listener());
    callee->on_update_emojis(calleeEmojis.listener());
    EXPECT_EQ(caller->type(), CallInterface::Type::P2P);

    const auto config = fixture_dh_config();
    const auto hash = caller->init_exchange(config, std::nullopt);
    const auto gB = callee->init_exchange(config, hash);
    EXPECT_EQ(hash.size(), 32u);
    // g_b in its shortest form: 256 bytes, or fewer about once in 256 exchanges, when its first
    // byte would be zero; never below the 1984 bits the range check asks of it.
    EXPECT_LE(gB.size(), 256u);
    EXPECT_GE(gB.size(), 248u);
    EXPECT_EQ(caller->type(), CallInterface::Type::OUTGOING);
    EXPECT_EQ(callee->type(), CallInterface::Type::INCOMING);

    // The caller ignores the fingerprint it is given.
    const auto callerParams = caller->exchange_keys(gB, 0);
    EXPECT_EQ(openssl::Sha256::digest(callerParams.g_a_or_b), hash);
    const auto calleeParams =
        callee->exchange_keys(callerParams.g_a_or_b, callerParams.key_fingerprint);
    EXPECT_EQ(calleeParams.key_fingerprint, callerParams.key_fingerprint);
    EXPECT_EQ(calleeParams.g_a_or_b, gB);

    const std::string emojis = caller->get_fingerprint_emojis();
    // Four emoji of four bytes each in UTF-8, at least.
    EXPECT_GE(emojis.size(), 8u);
    EXPECT_EQ(callee->get_fingerprint_emojis(), emojis);
    EXPECT_EQ(callerEmojis.events(), std::vector<std::string>{emojis});
    EXPECT_EQ(calleeEmojis.events(), std::vector<std::string>{emojis});
}

TEST_F(P2PExchangeTest, RefusalsLeaveTheCallAsItWas) {
    const auto config = fixture_dh_config();
    const auto caller = make();
    const auto hash = caller->init_exchange(config, std::nullopt);
    const auto callee = make();
    const auto gB = callee->init_exchange(config, hash);
    const auto stranger = make();
    const auto strangerHash = stranger->init_exchange(config, std::nullopt);
    const auto fresh = make();

    EXPECT_EQ(refusal<ConnectionError>([&] { caller->init_exchange(config, std::nullopt); }),
              "Exchange already initialized");
    EXPECT_EQ(refusal<ConnectionNotFound>([&] { fresh->exchange_keys(gB, 1); }),
              "Connection not initialized");
    EXPECT_EQ(refusal<InvalidParams>([&] { callee->exchange_keys(gB, 0); }),
              "Fingerprint not found");
    // A g_a that is not the one the hash was made of.
    bytes::binary strangerGA = gB;
    strangerGA[100] ^= 1;
    EXPECT_EQ(refusal<CryptoError>([&] { callee->exchange_keys(strangerGA, 1); }), "Hash mismatch");
    EXPECT_EQ(refusal<InvalidParams>([&] { fresh->skip_exchange(bytes::binary(255), true); }),
              "Invalid key size");
    EXPECT_EQ(refusal<ConnectionNotFound>([&] { fresh->connect({}, {"13.0.0"}, true, {}); }),
              "Connection not initialized");
    EXPECT_EQ(fresh->get_connection_mode(), wrtc::ConnectionMode::None);
    EXPECT_TRUE(fresh->get_fingerprint_emojis().empty());

    // The caller's g_a with a wrong fingerprint: the callee's key differs from what it is told.
    const auto callerParams = caller->exchange_keys(gB, 0);
    EXPECT_EQ(refusal<CryptoError>([&] {
                  callee->exchange_keys(callerParams.g_a_or_b, callerParams.key_fingerprint ^ 1);
              }),
              "Fingerprint mismatch");
    EXPECT_TRUE(callee->get_fingerprint_emojis().empty());
    // Still possible with the right one.
    EXPECT_EQ(
        callee->exchange_keys(callerParams.g_a_or_b, callerParams.key_fingerprint).key_fingerprint,
        callerParams.key_fingerprint);
    EXPECT_EQ(refusal<ConnectionError>([&] { caller->exchange_keys(gB, 0); }),
              "Key already exchanged");
    EXPECT_FALSE(strangerHash.empty());

    // Versions none of which is ours: nothing is made, and connect may be tried again.
    EXPECT_EQ(refusal<SignalingUnsupported>([&] { caller->connect({}, {"1.0.0"}, true, {}); }),
              "No supported version found");
    EXPECT_EQ(caller->get_connection_mode(), wrtc::ConnectionMode::None);
}

TEST_F(P2PExchangeTest, ASuppliedKeyDecidesTheDirectionOnce) {
    const struct {
        bool outgoing;
        CallInterface::Type type;
    } cases[] = {{true, CallInterface::Type::OUTGOING}, {false, CallInterface::Type::INCOMING}};
    for (const auto& c : cases) {
        const auto call = make();
        // Also after an exchange started the other way round.
        call->init_exchange(fixture_dh_config(),
                            c.outgoing ? std::optional(bytes::binary(32)) : std::nullopt);
        call->skip_exchange(bytes::binary(P2PCall::kKeySize, 7), c.outgoing);
        EXPECT_EQ(call->type(), c.type);
        EXPECT_EQ(refusal<ConnectionError>(
                      [&] { call->skip_exchange(bytes::binary(P2PCall::kKeySize, 8), true); }),
                  "Key already exchanged");
        EXPECT_TRUE(call->get_fingerprint_emojis().empty());
    }
}

TEST_F(P2PExchangeTest, PacketsAfterStopAreRefused) {
    const auto call = make();
    // Before connect they are kept, whatever they hold.
    call->send_signaling_data({1, 2, 3});
    call->stop();
    EXPECT_EQ(refusal<ConnectionError>([&] {
                  call->send_signaling_data({1, 2, 3});
              }),
              "Connection not initialized");
}

// A stop from another thread may land while connect is making the connection: once both have
// returned, the call must hold no connection and no signaling channel, as after any stop.
TEST_F(P2PExchangeTest, StopWhileConnectMakesTheConnectionLeavesNothingOpen) {
    std::weak_ptr<P2PCall> weak;
    std::weak_ptr<wrtc::interfaces::NetworkInterface> made;
    bool connectionMade = false;
    const auto call = std::make_shared<P2PCall>(
        *update, [&](std::vector<wrtc::models::RTCServer> servers, bool p2pAllowed,
                     bool outgoing, const wrtc::utils::json& custom) {
            auto connection = native(std::move(servers), p2pAllowed, outgoing, custom);
            made = connection;
            connectionMade = true;
            std::thread stopper([&] { weak.lock()->stop(); });
            stopper.join();
            return connection;
        });
    weak = call;
    call->init();
    call->skip_exchange(bytes::binary(P2PCall::kKeySize, 7), true);
    try {
        call->connect({}, {"13.0.0"}, true, std::nullopt);
    } catch (const std::exception&) {
        // Refusing is fine; what is left behind is what counts.
    }
    ASSERT_TRUE(connectionMade);
    // Closed and let go by the call: nothing else holds it.
    EXPECT_TRUE(made.expired());
    EXPECT_TRUE(call->is_stopped());
    EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::None);
    EXPECT_EQ(refusal<ConnectionError>([&] { call->send_signaling_data({1, 2, 3}); }),
              "Connection not initialized");
    // As the core does after a stop: the call is let go with nothing more done to it.
}

// A private call's link that hands everything to a native connection and records, in order, its
// opening, its closing and every device attached to it. `opening` runs as open() begins: what it
// does lands after connect's own look at the call and before anything is opened.
class RecordingLink : public wrtc::interfaces::NetworkInterface,
                      public wrtc::interfaces::PrivateCallLink {
public:
    RecordingLink(std::shared_ptr<wrtc::interfaces::NativeConnection> inner,
                  std::function<void()> opening)
        : inner(std::move(inner)), opening(std::move(opening)) {}

    void open() override {
        opening();
        record("open");
        inner->open();
    }
    void close() override {
        record("close");
        inner->close();
        NetworkInterface::close();
    }
    void send_data_channel_message(const bytes::binary& message) const override {
        inner->send_data_channel_message(message);
    }
    void send_data_channel_state(const bytes::binary& message) const override {
        inner->send_data_channel_state(message);
    }
    void add_ice_candidate(const wrtc::models::IceCandidate& candidate) const override {
        inner->add_ice_candidate(candidate);
    }
    std::unique_ptr<wrtc::interfaces::media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) override {
        record("attach");
        return inner->add_outgoing_track(track);
    }
    void add_incoming_audio_track(
        const std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink>& sink) override {
        record("attach");
        inner->add_incoming_audio_track(sink);
    }
    void add_incoming_video_track(
        const std::weak_ptr<wrtc::interfaces::media::RemoteVideoSink>& sink,
        bool isScreen) override {
        record("attach");
        inner->add_incoming_video_track(sink, isScreen);
    }
    wrtc::ConnectionMode get_connection_mode() const override {
        return inner->get_connection_mode();
    }
    void enable_audio_incoming(bool enable) override { inner->enable_audio_incoming(enable); }
    void enable_video_incoming(bool enable, bool isScreen) override {
        inner->enable_video_incoming(enable, isScreen);
    }
    std::unique_ptr<webrtc::SSLFingerprint> local_fingerprint() const override {
        return inner->local_fingerprint();
    }
    wrtc::models::PeerIceParameters local_ice_parameters() override {
        return inner->local_ice_parameters();
    }
    void set_remote_params(wrtc::models::PeerIceParameters parameters,
                           std::unique_ptr<webrtc::SSLFingerprint> fingerprint,
                           const std::string& setup) override {
        inner->set_remote_params(std::move(parameters), std::move(fingerprint), setup);
    }
    std::unique_ptr<NegotiationContents> get_pending_offer() const override {
        return inner->get_pending_offer();
    }
    std::unique_ptr<NegotiationContents> set_pending_answer(
        std::unique_ptr<NegotiationContents> answer) override {
        return inner->set_pending_answer(std::move(answer));
    }
    void create_channels() override { inner->create_channels(); }
    void hand_over() override { inner->hand_over(); }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex);
        return recorded;
    }

    const std::shared_ptr<wrtc::interfaces::NativeConnection> inner;

private:
    void record(const char* event) {
        std::lock_guard lock(mutex);
        recorded.emplace_back(event);
    }

    const std::function<void()> opening;
    std::mutex mutex;
    std::vector<std::string> recorded;
};

// Between connect's look at the call and the connection's opening, another thread stops the call,
// or a conference call takes its stream manager over (the core then stops it): nothing may be
// opened or attached after that, on the connection or on the stream manager, which may now be the
// conference call's.
TEST_F(P2PExchangeTest, NothingIsOpenedOrAttachedAfterAStopOrATakeOverDuringConnect) {
    const struct Case {
        const char* name;
        bool takeOver;
        bool stop;
    } cases[] = {
        {"a stop", false, true},
        {"a conference takes over, then the stop", true, true},
        {"a conference takes over", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::weak_ptr<P2PCall> weak;
        std::shared_ptr<RecordingLink> link;
        const auto conference = std::make_shared<instances::ConferenceCall>(*update);
        const auto call = std::make_shared<P2PCall>(
            *update, [&](std::vector<wrtc::models::RTCServer> servers, bool p2pAllowed,
                         bool outgoing, const wrtc::utils::json& custom) {
                link = std::make_shared<RecordingLink>(
                    std::make_shared<wrtc::interfaces::NativeConnection>(
                        std::move(servers), p2pAllowed, outgoing, custom),
                    [&] {
                        std::thread other([&] {
                            if (c.takeOver) conference->migrate(*weak.lock());
                            if (c.stop) weak.lock()->stop();
                        });
                        other.join();
                    });
                return link;
            });
        weak = call;
        call->init();
        call->skip_exchange(bytes::binary(P2PCall::kKeySize, 7), true);
        const std::string refused =
            refusal<ConnectionError>([&] { call->connect({}, {"13.0.0"}, true, std::nullopt); });
        ASSERT_TRUE(link);
        EXPECT_EQ(refused, "Call already stopped");
        const auto events = link->events();
        const auto closed = std::find(events.begin(), events.end(), "close");
        ASSERT_NE(closed, events.end()) << "the connection was left open";
        EXPECT_EQ(std::count(events.begin(), events.end(), "attach"), 0);
        // The native connection under it never made a transport.
        EXPECT_EQ(link->inner->local_fingerprint(), nullptr);
        call->stop();
        conference->stop();
    }
}

// Two calls over loopback.

class P2PCallTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        pair = std::make_unique<P2PPair>(native);
        pair->exchange_keys();
    }
    void TearDown() override { pair.reset(); }

    // Each side sends its own tone from a file and writes what it receives to another.
    void play_tones() {
        write_tone(folder / "caller.raw", kCallerTone, 30);
        write_tone(folder / "callee.raw", kCalleeTone, 30);
        for (const auto& [side, name] :
             {std::pair{&pair->caller, "caller"}, std::pair{&pair->callee, "callee"}}) {
            const std::string input = (folder / (std::string(name) + ".raw")).string();
            const std::string output = (folder / (std::string(name) + ".out")).string();
            side->call->set_stream_sources(
                Mode::CAPTURE,
                MediaDescription(AudioDescription(MediaSource::FILE, input, kSampleRate, kChannels),
                                 std::nullopt, std::nullopt, std::nullopt));
            side->call->set_stream_sources(
                Mode::PLAYBACK, MediaDescription(AudioDescription(MediaSource::FILE, output,
                                                                  kSampleRate, kChannels),
                                                 std::nullopt, std::nullopt, std::nullopt));
        }
    }

    // Waits (bounded) until both output files hold the peer's tone.
    bool tones_arrived() {
        const std::vector<double> candidates = {kCallerTone, kCalleeTone};
        return eventually([&] {
            const auto atCallee = dominant_tone(folder / "callee.out", candidates, 0.5);
            const auto atCaller = dominant_tone(folder / "caller.out", candidates, 0.5);
            return atCallee == kCallerTone && atCaller == kCalleeTone;
        });
    }

    // One step of the fake clock, each thread finishing what it made due and loopback given a
    // moment.
    void step(webrtc::ScopedFakeClock& clock, webrtc::TimeDelta by) {
        clock.AdvanceTime(by);
        auto* factory =
            wrtc::interfaces::peer_connection::PeerConnectionFactory::get_or_create_default();
        factory->network_thread().BlockingCall([] {});
        factory->signaling_thread().BlockingCall([] {});
        pair->update->BlockingCall([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Connects both sides on the fake clock, short of the 10 s connection time-out.
    bool connect_on(webrtc::ScopedFakeClock& clock) {
        pair->connect({GetParam()});
        bool connected = false;
        for (int i = 0; i < 900 && !connected; ++i) {
            step(clock, webrtc::TimeDelta::Millis(10));
            connected = pair->caller.connected() && pair->callee.connected();
        }
        return connected;
    }

    static constexpr double kCallerTone = 440;
    static constexpr double kCalleeTone = 1000;
    TempFolder folder;
    std::unique_ptr<P2PPair> pair;
};

TEST_P(P2PCallTest, ConnectsDirectlyAndCarriesAudioBothWays) {
    play_tones();
    pair->connect({GetParam()});
    ASSERT_TRUE(pair->wait_connected());
    EXPECT_EQ(pair->caller.changes.events().front(),
              ConnectionInfo(State::CONNECTING, ConnectionInfo::Kind::NORMAL));
    EXPECT_TRUE(tones_arrived());
    // The microphones are on at both ends, and each side has heard so from the other.
    const RemoteSource microphone{0, media::StreamManager::Status::ACTIVE,
                                  media::StreamManager::Device::MICROPHONE};
    for (P2PSide* side : {&pair->caller, &pair->callee}) {
        EXPECT_TRUE(eventually([&] {
            const auto all = side->sources.events();
            return std::find(all.begin(), all.end(), microphone) != all.end();
        }));
    }
    pair->stop();
    EXPECT_EQ(pair->caller.call->get_connection_mode(), wrtc::ConnectionMode::None);
}

TEST_P(P2PCallTest, CarriesVideoBothWaysAtEachSidesSize) {
    struct Sent {
        P2PSide* side;
        const char* name;
        int16_t width;
        int16_t height;
    };
    const Sent sent[] = {{&pair->caller, "caller", 320, 240}, {&pair->callee, "callee", 160, 96}};
    // The size of each frame each side receives.
    std::mutex mutex;
    std::map<P2PSide*, std::vector<std::pair<int, int>>> received;
    for (const auto& s : sent) {
        const std::string input = (folder / (std::string(s.name) + ".yuv")).string();
        write_video(input, s.width, s.height, 150);
        s.side->call->set_stream_sources(
            Mode::CAPTURE, MediaDescription(std::nullopt, std::nullopt,
                                            media::VideoDescription(MediaSource::FILE, input,
                                                                    s.width, s.height, 30),
                                            std::nullopt));
        s.side->call->set_stream_sources(
            Mode::PLAYBACK,
            MediaDescription(std::nullopt, std::nullopt,
                             media::VideoDescription(MediaSource::EXTERNAL, "", 0, 0, 30),
                             std::nullopt));
        s.side->call->on_frames([&, side = s.side](Mode mode, media::StreamManager::Device device,
                                                   const std::vector<wrtc::models::Frame>& frames) {
            if (mode != Mode::PLAYBACK || device != media::StreamManager::Device::CAMERA) {
                return;
            }
            std::lock_guard lock(mutex);
            for (const auto& frame : frames) {
                received[side].emplace_back(frame.frameData.width, frame.frameData.height);
            }
        });
    }
    pair->connect({GetParam()});
    ASSERT_TRUE(pair->wait_connected());
    // Several frames at the peer's size reached each side.
    const auto frames_of = [&](P2PSide* side, int width, int height) {
        std::lock_guard lock(mutex);
        return std::count(received[side].begin(), received[side].end(),
                          std::pair<int, int>(width, height));
    };
    EXPECT_TRUE(eventually([&] {
        return frames_of(&pair->callee, 320, 240) >= 5 && frames_of(&pair->caller, 160, 96) >= 5;
    }));
    pair->stop();
    // Every frame each side received was the other side's, at its size.
    std::lock_guard lock(mutex);
    for (const auto& [side, peer] :
         {std::pair{&pair->caller, &sent[1]}, std::pair{&pair->callee, &sent[0]}}) {
        const std::pair<int, int> expected(peer->width, peer->height);
        for (const auto& size : received[side]) {
            EXPECT_EQ(size, expected) << peer->name;
        }
    }
}

TEST_P(P2PCallTest, PacketsBeforeConnectAreReplayedAndTheQueueIsBounded) {
    webrtc::LogCapture logs;
    // The callee connects late: what the caller sends meanwhile waits, behind packets that were
    // never the peer's; only the newest are kept.
    for (size_t i = 0; i < P2PCall::kMaxPendingPackets + 10; ++i) {
        pair->callee.call->send_signaling_data({0xde, 0xad, static_cast<uint8_t>(i)});
    }
    pair->caller.call->connect({}, {GetParam()}, true, std::nullopt);
    ASSERT_TRUE(pair->caller.sent.wait_for(1));
    pair->callee.call->connect({}, {GetParam()}, true, std::nullopt);
    ASSERT_TRUE(pair->wait_connected());
    EXPECT_EQ(lines_with(logs, "Flushing 256 signaling packets received before connect").size(),
              1u);
}

TEST_P(P2PCallTest, PacketsBeforeConnectLargerThanAnySignalingPacketAreNotKept) {
    webrtc::LogCapture logs;
    // Two packets no signaling channel reads, between packets that are kept: at the bound and
    // below it (none of them is the peer's, so the call goes on regardless).
    const bytes::binary at_bound(P2PCall::kMaxPendingPacketSize, 0xab);
    const bytes::binary beyond(P2PCall::kMaxPendingPacketSize + 1, 0xab);
    for (const bytes::binary* packet : {&at_bound, &beyond, &at_bound, &beyond}) {
        pair->callee.call->send_signaling_data(*packet);
    }
    pair->callee.call->send_signaling_data({0xde, 0xad});
    // The callee connects first, before the caller has sent it anything: it flushes only these.
    pair->callee.call->connect({}, {GetParam()}, true, std::nullopt);
    pair->caller.call->connect({}, {GetParam()}, true, std::nullopt);
    ASSERT_TRUE(pair->wait_connected());
    EXPECT_EQ(lines_with(logs,
                         "Signaling packet of 131073 bytes before connect is larger than "
                         "any signaling packet, dropping it")
                  .size(),
              2u);
    const auto flushed = lines_with(logs, "Flushing ");
    ASSERT_FALSE(flushed.empty());
    EXPECT_NE(flushed.front().find("Flushing 3 signaling packets received before connect"),
              std::string::npos)
        << flushed.front();
}

// A link whose first candidate is ready the moment it opens, as a relay port reached over TCP on
// loopback can be; it carries nothing else.
class EarlyCandidateLink : public wrtc::interfaces::NetworkInterface,
                           public wrtc::interfaces::PrivateCallLink {
public:
    static constexpr char kCandidate[] =
        "candidate:4242 1 udp 2122260223 127.0.0.1 9 typ host generation 0";

    void open() override { notify_ice_candidate(wrtc::models::IceCandidate("", 0, kCandidate)); }
    void send_data_channel_message(const bytes::binary&) const override {}
    void add_ice_candidate(const wrtc::models::IceCandidate&) const override {}
    std::unique_ptr<wrtc::interfaces::media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>&) override {
        return nullptr;
    }
    void add_incoming_audio_track(const std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink>&) override {}
    void add_incoming_video_track(const std::weak_ptr<wrtc::interfaces::media::RemoteVideoSink>&,
                                  bool) override {}
    wrtc::ConnectionMode get_connection_mode() const override {
        return wrtc::ConnectionMode::Rtc;
    }
    std::unique_ptr<webrtc::SSLFingerprint> local_fingerprint() const override { return nullptr; }
    wrtc::models::PeerIceParameters local_ice_parameters() override { return {}; }
    void set_remote_params(wrtc::models::PeerIceParameters, std::unique_ptr<webrtc::SSLFingerprint>,
                           const std::string&) override {}
    std::unique_ptr<NegotiationContents> get_pending_offer() const override { return nullptr; }
    std::unique_ptr<NegotiationContents> set_pending_answer(
        std::unique_ptr<NegotiationContents>) override {
        return nullptr;
    }
    void create_channels() override {}
    void hand_over() override {}
};

TEST_P(P2PCallTest, ACandidateGatheredAsTheConnectionOpensIsSent) {
    webrtc::LogCapture logs;
    pair = std::make_unique<P2PPair>(
        [](std::vector<wrtc::models::RTCServer>, bool, bool, const wrtc::utils::json&) {
            return std::make_shared<EarlyCandidateLink>();
        });
    pair->exchange_keys();
    pair->callee.call->connect({}, {GetParam()}, true, std::nullopt);
    const auto sent = lines_with(logs, "Sending candidate: ");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(EarlyCandidateLink::kCandidate), std::string::npos) << sent[0];
}

// A link that signals `flood` candidates the moment it opens and counts the peer's candidates
// it is given.
class CandidateCountingLink : public EarlyCandidateLink {
public:
    CandidateCountingLink(int flood, std::atomic<int>* added) : flood(flood), added(added) {}

    void open() override {
        for (int i = 0; i < flood; ++i) {
            notify_ice_candidate(wrtc::models::IceCandidate(
                "", 0,
                "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " +
                    std::to_string(20000 + i) + " typ host generation 0"));
        }
    }
    void add_ice_candidate(const wrtc::models::IceCandidate&) const override {
        if (added) ++*added;
    }

private:
    const int flood;
    std::atomic<int>* const added;
};

// Candidates that come before the peer's setup wait for it, but only as many as a channel takes:
// a peer that sends more before its setup does not grow the call's memory with them.
TEST_P(P2PCallTest, CandidatesBeforeThePeersSetupAreBounded) {
    constexpr int kFlood = 200;
    webrtc::LogCapture logs;
    std::atomic<int> callerGot{0};
    pair = std::make_unique<P2PPair>(
        [&](std::vector<wrtc::models::RTCServer>, bool, bool outgoing, const wrtc::utils::json&) {
            return std::make_shared<CandidateCountingLink>(outgoing ? 0 : kFlood,
                                                           outgoing ? &callerGot : nullptr);
        });
    pair->exchange_keys();
    // The callee's candidates, gathered as it connects, go out before its setup, which it sends
    // only once the caller's has come.
    pair->callee.call->connect({}, {GetParam()}, true, std::nullopt);
    pair->caller.call->connect({}, {GetParam()}, true, std::nullopt);
    ASSERT_TRUE(eventually([&] { return callerGot.load() > 0; }));
    pair->stop();
    EXPECT_EQ(callerGot.load(), static_cast<int>(P2PCall::kMaxPendingCandidates));
    EXPECT_FALSE(
        lines_with(logs, "Dropped ICE candidates that came before the peer's setup").empty());
}

TEST_P(P2PCallTest, TamperedAndReplayedPacketsAreDroppedAndTheCallGoesOn) {
    webrtc::LogCapture logs;
    // Every packet goes twice, and the first of the caller's is flipped in the middle first.
    // The relay thread reads it until the pair stops, at the end of this test.
    std::atomic<bool> flipped{false};
    pair->replay = true;
    pair->tamper = [&](bool fromCaller, bytes::binary& packet) {
        if (fromCaller && packet.size() > 40 && !flipped.exchange(true)) {
            packet[packet.size() / 2] ^= 0x10;
        }
    };
    pair->connect({GetParam()});
    ASSERT_TRUE(pair->wait_connected());
    EXPECT_TRUE(flipped);
    // Each setup was applied once: the callee answered the caller's once.
    EXPECT_EQ(lines_with(logs, "Sending initial setup: ").size(), 2u);
    for (const auto& line : lines_with(logs, "Sending initial setup: ")) {
        EXPECT_NE(line.find("\"pwd\":\"<hidden>\""), std::string::npos) << line;
    }
    pair->stop();
}

// Relayed paths: direct paths are disallowed, so media goes through the relay or not at all.

struct RelayCase {
    const char* name;
    bool tcp;
};

class P2PRelayTest : public P2PCallTest {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(madeMutex);
            connections.clear();
        }
        pair = std::make_unique<P2PPair>([this](std::vector<wrtc::models::RTCServer> servers,
                                                bool p2pAllowed, bool outgoing,
                                                const wrtc::utils::json& custom) {
            auto made = std::make_shared<wrtc::interfaces::NativeConnection>(
                std::move(servers), p2pAllowed, outgoing, custom);
            std::lock_guard lock(madeMutex);
            connections.push_back(made);
            return made;
        });
        pair->exchange_keys();
    }

    // Both ends of both connections use the relay.
    bool relayed() {
        std::lock_guard lock(madeMutex);
        return connections.size() == 2 &&
               std::all_of(connections.begin(), connections.end(), [](const auto& weak) {
                   const auto connection = weak.lock();
                   const auto route = connection ? connection->current_route() : std::nullopt;
                   return route && route->localDescription == "turn";
               });
    }

    std::mutex madeMutex;
    std::vector<std::weak_ptr<wrtc::interfaces::NativeConnection>> connections;
};

TEST_F(P2PRelayTest, ThroughTheReflectorOverUdpAndTcp) {
    for (const RelayCase c : {RelayCase{"udp", false}, RelayCase{"tcp", true}}) {
        SCOPED_TRACE(c.name);
        if (c.tcp) {
            TearDown();
            SetUp();
        }
        TestReflector reflector;
        const bytes::binary tag = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                   0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
        const std::vector<p2p::RTCServer> servers = {
            p2p::RTCServer(7, "127.0.0.1", "", reflector.port(), std::nullopt, std::nullopt, false,
                           false, c.tcp, tag)};
        play_tones();
        pair->connect({"13.0.0"}, false, std::nullopt, servers);
        ASSERT_TRUE(pair->wait_connected());
        EXPECT_TRUE(tones_arrived());
        EXPECT_TRUE(eventually([&] { return relayed(); }));
        EXPECT_GT(reflector.stats().relayed, 0u);
        EXPECT_EQ(reflector.stats().tcpConnections > 0, c.tcp);
        pair->stop();
    }
}

TEST_F(P2PRelayTest, AReflectorThatSendsGarbageOrNothingEndsInATimeOut) {
    const struct {
        const char* name;
        TestReflector::Mode mode;
        bool tcp;
    } cases[] = {{"garbage over udp", TestReflector::Mode::Garbage, false},
                 {"garbage over tcp", TestReflector::Mode::Garbage, true},
                 {"silent", TestReflector::Mode::Silent, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        webrtc::ScopedFakeClock clock;
        TearDown();
        SetUp();
        TestReflector reflector;
        reflector.set_mode(c.mode);
        const bytes::binary tag(16, 0x42);
        pair->connect({"13.0.0"}, false, std::nullopt,
                      {p2p::RTCServer(7, "127.0.0.1", "", reflector.port(), std::nullopt,
                                      std::nullopt, false, false, c.tcp, tag)});
        // The relay ports start and hear back on the fake clock's first seconds.
        for (int step = 0; step < 40; ++step) {
            clock.AdvanceTime(webrtc::TimeDelta::Millis(50));
            pair->update->BlockingCall([] {});
        }
        if (c.mode == TestReflector::Mode::Garbage) {
            EXPECT_TRUE(eventually([&] { return reflector.stats().garbage > 0; }));
        } else {
            EXPECT_TRUE(eventually([&] { return reflector.stats().hellos > 0; }));
        }
        for (int second = 0; second < 10; ++second) {
            clock.AdvanceTime(webrtc::TimeDelta::Seconds(1));
            pair->update->BlockingCall([] {});
        }
        const ConnectionInfo timeout(State::TIMEOUT, ConnectionInfo::Kind::NORMAL);
        for (P2PSide* side : {&pair->caller, &pair->callee}) {
            EXPECT_TRUE(eventually([&] {
                const auto all = side->changes.events();
                return std::find(all.begin(), all.end(), timeout) != all.end();
            }));
            EXPECT_FALSE(side->connected());
        }
        // Stopped and gone before the clock goes.
        TearDown();
    }
}

TEST_F(P2PRelayTest, ThroughTurnOnly) {
    webrtc::TurnServerProcess turn;
    ASSERT_TRUE(turn.Start()) << "coturn did not start; see " << turn.log_path();
    const std::vector<p2p::RTCServer> servers = {p2p::RTCServer(
        1, "127.0.0.1", "", static_cast<uint16_t>(turn.port()), webrtc::TurnServerProcess::kUser,
        webrtc::TurnServerProcess::kPassword, true, false, false, std::nullopt)};
    play_tones();
    pair->connect({"9.0.0"}, false, std::nullopt, servers);
    ASSERT_TRUE(pair->wait_connected());
    EXPECT_TRUE(tones_arrived());
    EXPECT_TRUE(eventually([&] { return relayed(); }));
}

TEST_P(P2PCallTest, SidesWithDifferentKeysNeverConnectAndTimeOut) {
    webrtc::ScopedFakeClock clock;
    // Each side's key wins over the agreed one, and they differ: nothing either side sends can
    // be read by the other.
    pair->caller.call->skip_exchange(bytes::binary(P2PCall::kKeySize, 1), true);
    pair->callee.call->skip_exchange(bytes::binary(P2PCall::kKeySize, 2), false);
    pair->connect({GetParam()});
    ASSERT_TRUE(pair->caller.sent.wait_for(1));
    ASSERT_TRUE(pair->callee.sent.wait_for(1));
    for (int second = 0; second < 10; ++second) {
        clock.AdvanceTime(webrtc::TimeDelta::Seconds(1));
        pair->update->BlockingCall([] {});
    }
    const ConnectionInfo timeout(State::TIMEOUT, ConnectionInfo::Kind::NORMAL);
    for (P2PSide* side : {&pair->caller, &pair->callee}) {
        EXPECT_TRUE(eventually([&] {
            const auto all = side->changes.events();
            return std::find(all.begin(), all.end(), timeout) != all.end();
        }));
        EXPECT_FALSE(side->connected());
    }
    pair.reset();
}

// A peer that hangs up ends its DTLS session with a close alert: the other side's call reports
// FAILED at once, not after 20 s without a usable transport. The clock stands still from the
// hang-up on, so no time-out can be what ends it.
TEST_P(P2PCallTest, APeerThatHangsUpEndsTheOtherSidesCallAtOnce) {
    webrtc::ScopedFakeClock clock;
    ASSERT_TRUE(connect_on(clock));
    pair->caller.call->stop();
    const ConnectionInfo failed(State::FAILED, ConnectionInfo::Kind::NORMAL);
    EXPECT_TRUE(eventually([&] {
        const auto all = pair->callee.changes.events();
        return std::find(all.begin(), all.end(), failed) != all.end();
    }));
    EXPECT_EQ(pair->callee.changes.events(),
              (std::vector<ConnectionInfo>{{State::CONNECTING, ConnectionInfo::Kind::NORMAL},
                                           {State::CONNECTED, ConnectionInfo::Kind::NORMAL},
                                           failed}));
    // Stopped and gone before the clock goes.
    pair.reset();
}

// A side whose call a conference takes over lets its transport go without the close alert, as
// both sides move to the conference at about the same time: the other side's private call is not
// ended by it (the clock stands still from the take-over on), so it can be taken over too. One
// that never is fails only after its own 20 s without a usable transport.
TEST_P(P2PCallTest, APeerThatMovesToAConferenceLeavesTheOtherSidesCallToBeTakenOverToo) {
    const ConnectionInfo failed(State::FAILED, ConnectionInfo::Kind::NORMAL);
    const std::vector<ConnectionInfo> connected = {
        {State::CONNECTING, ConnectionInfo::Kind::NORMAL},
        {State::CONNECTED, ConnectionInfo::Kind::NORMAL}};
    for (const bool otherMoves : {true, false}) {
        SCOPED_TRACE(otherMoves ? "the other side moves too" : "the other side never moves");
        webrtc::ScopedFakeClock clock;
        TearDown();
        SetUp();
        ASSERT_TRUE(connect_on(clock));
        // As the core replaces a private call with a conference call.
        const auto conference = std::make_shared<instances::ConferenceCall>(*pair->update);
        conference->migrate(*pair->caller.call);
        pair->caller.call->stop();
        // Ample for a close alert over loopback to arrive and be reported.
        for (int i = 0; i < 100; ++i) {
            step(clock, webrtc::TimeDelta::Zero());
        }
        EXPECT_EQ(pair->callee.changes.events(), connected);
        if (otherMoves) {
            const auto other = std::make_shared<instances::ConferenceCall>(*pair->update);
            EXPECT_NO_THROW(other->migrate(*pair->callee.call));
            pair->callee.call->stop();
            other->stop();
        } else {
            const auto hasFailed = [&] {
                const auto all = pair->callee.changes.events();
                return std::find(all.begin(), all.end(), failed) != all.end();
            };
            // ICE sees the loss after some seconds without answers; the watch runs from there.
            int seconds = 0;
            for (; seconds < 60 && !hasFailed(); ++seconds) {
                step(clock, webrtc::TimeDelta::Seconds(1));
            }
            EXPECT_TRUE(eventually(hasFailed));
            EXPECT_GE(seconds, wrtc::interfaces::NativeConnection::kConnectionTimeoutMs / 1000);
        }
        conference->stop();
        // Stopped and gone before the clock goes.
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, P2PCallTest, ::testing::Values("9.0.0", "13.0.0"),
                         [](const auto& info) {
                             return info.param == "9.0.0" ? "Legacy" : "Sctp";
                         });

}  // namespace
}  // namespace sonorix::testing
