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

#include "../e2e/group_key_util.hpp"
#include "block_relay.hpp"
#include "call_test_support.hpp"
#include "core_test_peer.hpp"
#include "e2e/session.hpp"
#include "e2e/session_verification.hpp"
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

// A participant played by the test, with no call: it joins the chain with a block of its own,
// takes part in the emoji verification, and can write the block that removes someone, as any
// participant's client may.
class TestAuthority {
public:
    static constexpr int64_t kUserId = 999;

    // Its join block on the relay's newest block.
    Bytes join_block(const BlockRelay& relay) {
        const auto base = e2e::chain::ClientBlockchain::create_from_block(
            BlockRelay::to_local(*relay.last_block()));
        e2e::chain::GroupState group = base->group_state();
        group.participants.push_back({kUserId, key_.public_key_bytes(), true, true, 0});
        joinIndex_ = relay.blocks();
        return block_on(*base, group);
    }

    // The block that leaves `userId` out of the group, with a new key for the others.
    Bytes removal_block(const BlockRelay& relay, int64_t userId) {
        const auto base = e2e::chain::ClientBlockchain::create_from_block(
            BlockRelay::to_local(*relay.last_block()));
        e2e::chain::GroupState group = base->group_state();
        std::erase_if(group.participants, [&](const auto& p) { return p.user_id == userId; });
        return block_on(*base, group);
    }

    // Takes in what the relay holds that it has not seen, from its own join block on; publishes
    // its verification messages. True when it published anything.
    bool follow(BlockRelay& relay) {
        const auto blocks = relay.items(0);
        for (size_t k = std::max(seenBlocks_, joinIndex_); k < blocks.size(); ++k) {
            const Bytes local = BlockRelay::to_local(blocks[k]);
            if (!chain_) {
                chain_ = e2e::chain::ClientBlockchain::create_from_block(local);
            } else {
                EXPECT_TRUE(chain_->try_apply_block(local));
            }
            verification_.on_new_main_block(chain_->inner());
        }
        seenBlocks_ = blocks.size();
        const auto broadcasts = relay.items(1);
        for (size_t k = seenBroadcasts_; chain_ && k < broadcasts.size(); ++k) {
            verification_.receive_inbound_message(BlockRelay::to_local(broadcasts[k]));
            seenBroadcasts_ = k + 1;
        }
        const auto outbound = verification_.pull_outbound_messages();
        for (const Bytes& message : outbound) relay.publish_broadcast(message);
        return !outbound.empty();
    }

private:
    Bytes block_on(const e2e::chain::ClientBlockchain& base,
                   const e2e::chain::GroupState& group) const {
        Bytes raw;
        const auto shared = make_group_key(group, raw);
        const auto block =
            base.build_block({e2e::chain::Change{e2e::chain::ChangeSetGroupState{group}},
                              e2e::chain::Change{e2e::chain::ChangeSetSharedKey{shared}}},
                             key_);
        EXPECT_TRUE(block.has_value());
        return block.value_or(Bytes{});
    }

    openssl::Key25519 key_ = openssl::Key25519::generate();
    e2e::SessionVerification verification_{kUserId, key_};
    std::optional<e2e::chain::ClientBlockchain> chain_;
    size_t joinIndex_ = 0;
    size_t seenBlocks_ = 0;
    size_t seenBroadcasts_ = 0;
};

class ConferenceTest : public ::testing::Test {
protected:
    // The kit clock before the cores' update threads.
    webrtc::ScopedFakeClock clock;
    webrtc::LogCapture logs;
    std::array<std::unique_ptr<Sonorix>, 4> cores = {
        std::make_unique<Sonorix>(), std::make_unique<Sonorix>(), std::make_unique<Sonorix>(),
        std::make_unique<Sonorix>()};
    BlockRelay relay;
    std::optional<TestAuthority> authority;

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
        connected();
        return joined;
    }

    // A stream connects half a second after its start; one that never did would time out when
    // a test moves the clock on by ten seconds, and the core would drop its call.
    void connected() {
        clock.AdvanceTime(webrtc::TimeDelta::Seconds(1));
        flush();
    }

    std::string emojis(size_t i) { return cores[i]->get_emojis_fingerprint(kChat); }
    std::shared_ptr<e2e::Session> session(size_t i) {
        const auto call =
            std::dynamic_pointer_cast<instances::ConferenceCall>(Peer::call(*cores[i], kChat));
        return call ? call->session() : nullptr;
    }

    // Relays, and lets simulated time pass while nothing moves, until the first `count` cores
    // show one non-empty fingerprint; false if they never do.
    bool settle(size_t count) {
        for (int round = 0; round < 100; ++round) {
            flush();
            const bool relayed = relay.pump();
            const bool followed = authority && authority->follow(relay);
            if (relayed || followed) continue;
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

TEST_F(ConferenceTest, ATamperedBlockEndsOnlyTheCallThatTookIt) {
    join(0, 100);
    join(1, 101);
    ASSERT_TRUE(settle(2));
    const std::string two = emojis(0);
    Recorder<ConnectionInfo> changes;
    cores[1]->on_connection_change([&](int64_t, ConnectionInfo info) { changes.add(info); });

    // A tampered copy of a newcomer's join block does not extend the chain.
    Sonorix& third = *cores[2];
    third.create_p2p_call(kChat);
    auto joined = third.init_conference(kChat, 102, relay.last_block());
    Bytes tampered = joined.block;
    tampered[tampered.size() / 2] ^= 0x10;
    EXPECT_FALSE(relay.publish_block(tampered));
    EXPECT_EQ(relay.blocks(), 2u);

    // The service itself passes it to one participant: a block in good form that its chain cannot
    // take. That session cannot go on, and its call ends with a reported failure (FAILED, and
    // the reason logged) instead of staying without a key; the other participant keeps the
    // fingerprint both agreed on.
    cores[1]->apply_blocks(kChat, 0, 3, {BlockRelay::to_server(tampered)}, true);
    relay.leave(*cores[1], kChat);
    flush();
    relay.pump();
    flush();
    EXPECT_EQ(changes.events(), (std::vector<ConnectionInfo>{{ConnectionInfo::State::FAILED,
                                                              ConnectionInfo::Kind::NORMAL}}));
    EXPECT_FALSE(cores[1]->calls().contains(kChat)) << "the failed call left the table";
    EXPECT_EQ(lines_with(logs, "Conference session failed: block does not extend the chain").size(),
              1u);
    EXPECT_EQ(emojis(0), two);
    EXPECT_EQ(cores[0]->get_call_type(kChat), CallType::CONFERENCE);
}

// Items that are no block are refused before anything changes, and the session stays usable:
// the real join block after them starts the chain and the fingerprint comes.
TEST_F(ConferenceTest, ABlockInBadFormIsRefusedAndTheSessionGoesOn) {
    Sonorix& core = *cores[0];
    Recorder<std::string> shown;
    core.on_update_emojis([&](int64_t, std::string text) { shown.add(std::move(text)); });
    core.create_p2p_call(kChat);
    relay.attach(core);
    const auto joined = core.init_conference(kChat, 100, std::nullopt);
    const Bytes good = BlockRelay::to_server(joined.block);
    Bytes trailing = good;
    trailing.push_back(7);
    const struct {
        const char* name;
        std::vector<Bytes> blocks;
        const char* message;
    } refused[] = {
        {"garbage", {Bytes{1, 2, 3, 4, 5, 6, 7, 8}}, "Invalid block 0: not a chain block"},
        {"too short", {Bytes{1, 2}}, "Invalid block 0: not in the service's form"},
        {"in local form", {joined.block}, "Invalid block 0: not in the service's form"},
        {"the block and a byte more", {trailing}, "Invalid block 0: not a chain block"},
        {"a good block before a bad one",
         {good, Bytes{9, 9, 9, 9}},
         "Invalid block 1: not a chain block"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        for (const bool direct : {true, false}) {
            EXPECT_EQ(
                refusal<InvalidParams>([&] { core.apply_blocks(kChat, 0, 1, c.blocks, direct); }),
                c.message);
        }
        EXPECT_FALSE(session(0)->failed());
        EXPECT_EQ(session(0)->subchain_state(0).next_offset, 0) << "nothing taken";
    }
    // Broadcasts are read by the verification, which drops what it cannot read.
    core.apply_blocks(kChat, 1, 1, {Bytes{1, 2, 3, 4, 5}}, false);
    EXPECT_FALSE(session(0)->failed());

    ASSERT_TRUE(relay.publish_join(core, kChat, joined.block));
    core.connect(kChat, kStream, false);
    connected();
    ASSERT_TRUE(settle(1));
    flush();
    EXPECT_FALSE(shown.events().empty());
    EXPECT_EQ(core.get_call_type(kChat), CallType::CONFERENCE);
}

// A last block no join block can be built on is refused before the private call is given up.
TEST_F(ConferenceTest, ALastBlockInBadFormKeepsThePrivateCall) {
    Sonorix& core = *cores[0];
    core.create_p2p_call(kChat);
    cores[1]->create_p2p_call(kChat);
    const auto made = cores[1]->init_conference(kChat, 101, std::nullopt);
    const struct {
        const char* name;
        Bytes block;
        const char* message;
    } refused[] = {
        {"garbage", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, "Invalid last block: not a chain block"},
        {"in local form", made.block, "Invalid last block: not in the service's form"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal<InvalidParams>([&] { core.init_conference(kChat, 100, c.block); }),
                  c.message);
        EXPECT_EQ(core.get_call_type(kChat), CallType::P2P);
    }
    const auto conference = core.init_conference(kChat, 100, BlockRelay::to_server(made.block));
    EXPECT_FALSE(conference.block.empty());
    EXPECT_EQ(core.get_call_type(kChat), CallType::CONFERENCE);
}

TEST_F(ConferenceTest, AParticipantRemovedFromTheChainCannotReadWhatIsSentAfterwards) {
    join(0, 100);
    join(1, 101);
    join(2, 102);
    ASSERT_TRUE(settle(3));
    authority.emplace();
    ASSERT_TRUE(relay.publish_block(authority->join_block(relay)));
    ASSERT_TRUE(settle(3));
    const std::string four = emojis(0);
    // Once the older epochs are forgotten, everyone reads what the first participant sends.
    clock.AdvanceTime(webrtc::TimeDelta::Seconds(11));
    flush();
    const auto first = session(0);
    const auto second = session(1);
    const auto leaver = session(2);
    ASSERT_TRUE(first && second && leaver);
    const Bytes before = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(leaver->decrypt(100, first->encrypt(before, 0)), before);

    ASSERT_TRUE(relay.publish_block(authority->removal_block(relay, 102)));
    relay.leave(*cores[2], kChat);
    ASSERT_TRUE(settle(2));
    EXPECT_NE(emojis(0), four) << "a new fingerprint for those who stay";
    EXPECT_EQ(emojis(1), emojis(0));
    clock.AdvanceTime(webrtc::TimeDelta::Seconds(11));
    flush();
    const Bytes after = {9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes sealed = first->encrypt(after, 0);
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(second->decrypt(100, sealed), after);
    EXPECT_TRUE(leaver->decrypt(100, sealed).empty()) << "the leaver holds no key for it";
    // Its session cannot go on without a key: its call has ended by itself.
    EXPECT_FALSE(cores[2]->calls().contains(kChat));
    EXPECT_EQ(lines_with(logs, "Conference session failed: not a participant of the group").size(),
              1u);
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
