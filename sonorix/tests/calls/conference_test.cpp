// Conference calls through the core object: a private call is replaced by a conference call
// that takes over its stream manager; the conference's operations reach the call's session; each
// connect polls the main chain; and participants relayed through a stand-in for the service
// agree on one emoji fingerprint, which changes whenever someone joins. The connections run in
// stream mode, which needs no server: this is about the chain, not the media.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <wrtc/utils/json.hpp>

#include "block_relay.hpp"
#include "call_test_support.hpp"
#include "core_test_peer.hpp"
#include "e2e/session.hpp"
#include "instances/conference_call.hpp"
#include "instances/p2p_call.hpp"
#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"

namespace sonorix::testing {
namespace {

using CallType = instances::CallInterface::Type;
using Mode = media::StreamManager::Mode;
using media::testing::lines_with;
using Peer = SonorixTestPeer;
using Bytes = Sonorix::Bytes;

constexpr int64_t kChat = 1;
const std::string kStream = R"({"stream":true})";

class ConferenceTest : public ::testing::Test {
protected:
    // The kit clock before the cores' update threads.
    webrtc::ScopedFakeClock clock;
    webrtc::LogCapture logs;
    std::array<std::unique_ptr<Sonorix>, 4> cores = {
        std::make_unique<Sonorix>(), std::make_unique<Sonorix>(), std::make_unique<Sonorix>(),
        std::make_unique<Sonorix>()};
    BlockRelay relay;

    ~ConferenceTest() override {
        for (auto& core : cores) core.reset();
    }

    void flush() {
        for (int round = 0; round < 3; ++round) {
            for (auto& core : cores) Peer::update_thread(*core).BlockingCall([] {});
        }
    }

    // A private call on core `i` grows into a conference joined through the relay.
    p2p::ConferenceJoinParams join(size_t i, int64_t userId) {
        Sonorix& core = *cores[i];
        core.create_p2p_call(kChat);
        relay.attach(core);
        auto joined = core.init_conference(kChat, userId, relay.last_block());
        EXPECT_TRUE(relay.publish_join(core, kChat, joined.block));
        core.connect(kChat, kStream, false);
        return joined;
    }

    std::string emojis(size_t i) { return cores[i]->get_emojis_fingerprint(kChat); }

    // Relays, and lets simulated time pass while nothing moves, until the first `count` cores
    // show one non-empty fingerprint; false if they never do.
    bool settle(size_t count) {
        for (int round = 0; round < 100; ++round) {
            flush();
            if (relay.pump()) continue;
            const std::string first = emojis(0);
            bool same = !first.empty();
            for (size_t i = 1; i < count; ++i) same = same && emojis(i) == first;
            if (same) return true;
            clock.AdvanceTime(webrtc::TimeDelta::Millis(500));
        }
        return false;
    }
};

TEST_F(ConferenceTest, OnlyAPrivateCallIsReplacedAndTheTableKeepsWhatWasRefused) {
    Sonorix& core = *cores[0];
    EXPECT_EQ(refusal<ConnectionNotFound>([&] { core.init_conference(3, 7, std::nullopt); }),
              "Connection with chat id \"3\" not found");
    core.create_call(2);
    EXPECT_EQ(refusal<ConnectionError>([&] { core.init_conference(2, 7, std::nullopt); }),
              "Invalid call type");
    EXPECT_EQ(core.get_call_type(2), CallType::GROUP);

    core.create_p2p_call(kChat);
    const auto joined = core.init_conference(kChat, 7, std::nullopt);
    EXPECT_EQ(lines_with(logs, "Migrating P2P call to conference call for 1").size(), 1u);
    EXPECT_EQ(core.get_call_type(kChat), CallType::CONFERENCE);
    EXPECT_EQ(joined.public_key.size(), 32u);
    EXPECT_FALSE(joined.block.empty());
    const auto payload = wrtc::utils::json::parse(joined.payload);
    EXPECT_TRUE(payload.contains("ssrc")) << joined.payload;
    EXPECT_EQ(core.get_emojis_fingerprint(kChat), "") << "no chain applied yet";
    // A conference is not a private call: it is not replaced again.
    EXPECT_EQ(refusal<ConnectionError>([&] { core.init_conference(kChat, 7, std::nullopt); }),
              "Invalid call type");
    EXPECT_EQ(core.get_call_type(kChat), CallType::CONFERENCE);
    // Its own operations go through; private-call ones do not.
    core.apply_blocks(kChat, 0, 0, {}, false);
    core.finish_subchain_request(kChat, 0);
    core.update_audio_ssrc_mappings(kChat, {});
    EXPECT_EQ(refusal<ConnectionError>([&] { core.send_signaling_data(kChat, {1}); }),
              "Invalid call type");
    EXPECT_EQ(refusal<ConnectionError>([&] { core.apply_blocks(2, 0, 0, {}, false); }),
              "Invalid call type");
    EXPECT_EQ(core.calls().size(), 2u);
    core.stop(kChat);
    EXPECT_FALSE(core.calls().contains(kChat));
}

TEST_F(ConferenceTest, EachAcceptedConnectPollsTheMainChainAndARefusedOneDoesNot) {
    Sonorix& core = *cores[0];
    Recorder<e2e::SubchainRequest> requests;
    core.on_subchain_request([&](int64_t, e2e::SubchainRequest request) { requests.add(request); });
    core.create_p2p_call(kChat);
    core.init_conference(kChat, 7, std::nullopt);
    flush();
    EXPECT_TRUE(requests.events().empty()) << "no poll before connect";

    core.connect(kChat, kStream, false);
    flush();
    const auto polled = requests.events();
    ASSERT_EQ(polled.size(), 1u) << "the broadcasts wait for the chain";
    EXPECT_EQ(polled[0].subchain, 0);
    EXPECT_EQ(polled[0].height, 0);
    EXPECT_EQ(polled[0].limit, 50);

    EXPECT_EQ(refusal<ConnectionError>([&] { core.connect(kChat, kStream, false); }),
              "Connection already made");
    EXPECT_EQ(refusal<ConnectionError>([&] { core.connect(kChat, kStream, true); }),
              "Connection not initialized");
    flush();
    EXPECT_EQ(requests.events().size(), 1u);
}

TEST_F(ConferenceTest, ParticipantsAgreeOnOneFingerprintThatChangesAtEachJoin) {
    Recorder<std::string> shown;
    cores[0]->on_update_emojis([&](int64_t, std::string text) { shown.add(std::move(text)); });

    std::vector<std::string> seen;
    std::set<std::string> keys;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto joined = join(i, static_cast<int64_t>(100 + i));
        keys.insert(std::string(joined.public_key.begin(), joined.public_key.end()));
        ASSERT_TRUE(settle(i + 1));
        const std::string now = emojis(0);
        for (size_t j = 1; j <= i; ++j) EXPECT_EQ(emojis(j), now);
        for (const auto& earlier : seen) EXPECT_NE(now, earlier);
        seen.push_back(now);
        flush();
        ASSERT_FALSE(shown.events().empty());
        EXPECT_EQ(shown.events().back(), now) << "the first participant was told";
    }
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(relay.blocks(), 4u);
}

TEST_F(ConferenceTest, ATamperedBlockIsRefusedAndTheCallsGoOn) {
    join(0, 100);
    join(1, 101);
    ASSERT_TRUE(settle(2));
    const std::string two = emojis(0);

    // A tampered copy of a newcomer's join block does not extend the chain.
    Sonorix& third = *cores[2];
    third.create_p2p_call(kChat);
    auto joined = third.init_conference(kChat, 102, relay.last_block());
    Bytes tampered = joined.block;
    tampered[tampered.size() / 2] ^= 0x10;
    EXPECT_FALSE(relay.publish_block(tampered));
    EXPECT_EQ(relay.blocks(), 2u);

    // The service itself passes a tampered block to one participant: its session refuses the
    // block and leaves the conference's key, while the call stays and the other participant keeps
    // the fingerprint both agreed on.
    cores[1]->apply_blocks(kChat, 0, 3, {BlockRelay::to_server(tampered)}, true);
    cores[1]->finish_subchain_request(kChat, 0);
    flush();
    relay.pump();
    flush();
    EXPECT_EQ(cores[1]->get_call_type(kChat), CallType::CONFERENCE) << "its call goes on";
    EXPECT_EQ(emojis(0), two);
    EXPECT_EQ(cores[0]->get_call_type(kChat), CallType::CONFERENCE);
}

TEST(ConferenceCallAlone, MigrationTakesThePrivateCallsStreamManager) {
    auto update = wrtc::utils::SafeThread::Create();
    update->Start();
    const auto never = [](auto&&...) -> std::shared_ptr<wrtc::interfaces::NetworkInterface> {
        ADD_FAILURE() << "no connection is made";
        return nullptr;
    };
    auto p2p = std::make_shared<instances::P2PCall>(*update, never);
    p2p->init();
    auto conference = std::make_shared<instances::ConferenceCall>(*update);
    conference->migrate(*p2p);
    EXPECT_EQ(p2p->release_stream_manager(), nullptr) << "taken";
    EXPECT_EQ(refusal<ConnectionError>([&] { conference->migrate(*p2p); }), "Call already stopped");
    EXPECT_NO_THROW(conference->set_stream_sources(Mode::CAPTURE, {}));
    // Before init_conference the session's operations are refused, not crashed on.
    EXPECT_EQ(refusal<ConnectionError>([&] { conference->apply_blocks(0, 0, {}, false); }),
              "Conference not initialized");
    EXPECT_EQ(conference->get_fingerprint_emojis(), "");
    p2p->stop();
    conference->stop();
    EXPECT_EQ(conference->session(), nullptr);
    EXPECT_EQ(refusal<ConnectionError>([&] { conference->finish_subchain_request(0); }),
              "Call already stopped");
    update->Stop();
}

TEST(ConferenceCallAlone, ARefusedSecondInitKeepsTheSessionTheConnectionUses) {
    auto update = wrtc::utils::SafeThread::Create();
    update->Start();
    auto p2p = std::make_shared<instances::P2PCall>(*update, nullptr);
    p2p->init();
    auto conference = std::make_shared<instances::ConferenceCall>(*update);
    conference->migrate(*p2p);
    const auto joined = conference->init_conference(7, std::nullopt);
    const auto session = conference->session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(joined.public_key, session->public_key());
    EXPECT_EQ(refusal<ConnectionError>([&] { conference->init_conference(8, std::nullopt); }),
              "Connection already made");
    EXPECT_EQ(conference->session(), session) << "the connection still encrypts with it";
    conference->stop();
    EXPECT_EQ(conference->session(), nullptr);
    update->Stop();
}

}  // namespace
}  // namespace sonorix::testing
