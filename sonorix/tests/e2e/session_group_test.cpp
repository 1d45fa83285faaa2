// Sessions wired back to back through a host that relays both subchains the way the script and
// the service do: requests are answered from the stored items, published items are pushed to
// every participant in the call, and main-chain blocks are accepted only when they extend it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "e2e/session.hpp"
#include "session_test_util.hpp"

namespace sonorix::e2e {
namespace {

using testing::ClockAndThread;
using testing::Recorder;
using testing::to_server;
using tl::Bytes;
using webrtc::TimeDelta;

// Reads the epoch count, lowest byte first, from the start of the frame, so a clear prefix has to
// be cut off beforehand.
std::uint32_t group_epoch_count(const Bytes& frame) {
    return static_cast<std::uint32_t>(frame[0]) | frame[1] << 8 | frame[2] << 16 |
           static_cast<std::uint32_t>(frame[3]) << 24;
}

// Sessions do not reach each other directly: their requests and messages collect in each member's
// recorder until settle() drains them, while publish() pushes new items straight into the
// sessions. Members are kept behind unique_ptr, so a reference returned by join() stays valid when
// later members are added.
class Host {
public:
    struct Member {
        std::int64_t user_id = 0;
        // The service hands a participant the chain from its own join block on.
        std::size_t first_block = 0;
        Recorder recorder;
        std::shared_ptr<Session> session;
    };

    explicit Host(ClockAndThread& env) : env_(env) {}
    // Drops the host's hold on the sessions while the recorders attached to them still exist.
    ~Host() {
        for (auto& member : members_) member->session.reset();
    }

    // The order matters. The last block is set before make_join_block() so that the new block
    // extends the chain, and first_block is taken before publish(), so the third joiner gets 2,
    // the index of its own block. The member enters members_ after publish(), so its block is not
    // pushed to it but has to come through the short poll of subchain 0.
    Member& join(std::int64_t user_id) {
        auto member = std::make_unique<Member>();
        member->user_id = user_id;
        member->session = std::make_shared<Session>(env_.thread(), user_id);
        member->recorder.attach(*member->session);
        if (!items_[0].empty()) member->session->set_last_block(items_[0].back());
        const Bytes block = member->session->make_join_block();
        EXPECT_FALSE(block.empty());
        member->first_block = items_[0].size();
        publish(0, block);
        members_.push_back(std::move(member));
        Member& joined = *members_.back();
        // What the call core does once the call has connected.
        joined.session->short_poll(0);
        joined.session->short_poll(1);
        return joined;
    }

    // Relays until every participant shows the same emoji fingerprint; false if they never do.
    bool settle() {
        // The limit of 200 rounds ends the test when the group cannot agree. Agreement is checked
        // in a round that relayed nothing; if it is not reached, the clock moves one second so
        // that timed steps in the sessions can run. This time also counts towards the ten-second
        // lifetime of old keys.
        for (int round = 0; round < 200; ++round) {
            bool moved = false;
            for (auto& member : members_) {
                for (const auto& request : member->recorder.take_requests()) {
                    answer(*member, request);
                    moved = true;
                }
                for (const auto& message : member->recorder.take_outbound()) {
                    publish(1, message);
                    moved = true;
                }
            }
            if (!moved) {
                if (agreed()) return true;
                env_.advance(TimeDelta::Seconds(1));
            }
        }
        return false;
    }

    std::size_t blocks() const { return items_[0].size(); }

private:
    // Sessions that failed (a replaced participant) have left the call.
    bool agreed() const {
        // The newest member serves as the reference, since an earlier one may have been replaced.
        // An empty text means it has no fingerprint yet. At least one member must have joined.
        const std::string first = members_.back()->session->get_fingerprint_emojis();
        return !first.empty() &&
               std::all_of(members_.begin(), members_.end(), [&](const auto& member) {
                   return member->session->failed() ||
                          member->session->get_fingerprint_emojis() == first;
               });
    }

    // Stores an item in server form and pushes it to the members. A main-chain block is first
    // applied to chain_ in local form, and the first one creates the chain. A failed ASSERT
    // returns before the item is stored, so a rejected block reaches nobody.
    void publish(std::int32_t subchain, const Bytes& local) {
        if (subchain == 0) {
            if (chain_) {
                ASSERT_TRUE(chain_->try_apply_block(local)) << "does not extend the chain";
            } else {
                chain_ = chain::ClientBlockchain::create_from_block(local);
                ASSERT_TRUE(chain_.has_value());
            }
        }
        auto& items = items_[static_cast<std::size_t>(subchain)];
        items.push_back(to_server(local));
        // The offset is the position after the pushed item: the second block is sent with offset
        // 2.
        const auto offset = static_cast<std::int32_t>(items.size());
        for (auto& member : members_) {
            member->session->apply_blocks(subchain, offset, {items.back()}, false);
        }
    }

    // Serves a range of the stored items. A negative height counts as 0, and a main-chain request
    // starts no earlier than the member's own join block. With three items, height 5 and limit 10,
    // end becomes 3 and from is lowered to 3, giving an empty answer instead of an invalid range.
    // The request is finished after the items are applied.
    void answer(Member& member, const SubchainRequest& request) {
        const auto& items = items_[static_cast<std::size_t>(request.subchain)];
        std::size_t from = static_cast<std::size_t>(std::max(request.height, 0));
        if (request.subchain == 0) from = std::max(from, member.first_block);
        const std::size_t end =
            std::min(items.size(), from + static_cast<std::size_t>(request.limit));
        from = std::min(from, end);
        const std::vector<Bytes> answer(items.begin() + static_cast<std::ptrdiff_t>(from),
                                        items.begin() + static_cast<std::ptrdiff_t>(end));
        member.session->apply_blocks(request.subchain, static_cast<std::int32_t>(end), answer,
                                     true);
        member.session->finish_subchain_request(request.subchain);
    }

    ClockAndThread& env_;
    // Indexed by subchain: 0 is the main chain, 1 carries the messages the sessions send out.
    std::array<std::vector<Bytes>, 2> items_;
    std::optional<chain::ClientBlockchain> chain_;
    std::vector<std::unique_ptr<Member>> members_;
};

Bytes media_frame(std::uint8_t seed, std::size_t size = 1200) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return frame;
}

class SessionGroup : public ::testing::Test {
protected:
    // Declared before host, which keeps a reference to it and so must be destroyed first.
    ClockAndThread env;
    Host host{env};
};

TEST_F(SessionGroup, TwoParticipantsAgreeAndExchangeFramesBothWays) {
    auto& alice = host.join(1);
    ASSERT_TRUE(host.settle());
    const std::string alone = alice.session->get_fingerprint_emojis();
    EXPECT_EQ(alice.recorder.emojis().back(), alone);

    auto& bob = host.join(2);
    EXPECT_EQ(bob.session->get_fingerprint_emojis(), "") << "no emoji hash yet";
    EXPECT_EQ(alice.session->get_fingerprint_emojis(), alone)
        << "the previous height's text stays until the new cycle completes";
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.blocks(), 2u);
    EXPECT_FALSE(alice.session->failed());
    EXPECT_FALSE(bob.session->failed());
    const std::string together = bob.session->get_fingerprint_emojis();
    EXPECT_EQ(alice.session->get_fingerprint_emojis(), together);
    EXPECT_NE(together, alone);
    EXPECT_EQ(bob.recorder.emojis().back(), together);

    for (std::uint8_t i = 0; i < 5; ++i) {
        const Bytes frame = media_frame(i);
        const Bytes to_bob = alice.session->encrypt(frame, 10);
        ASSERT_FALSE(to_bob.empty());
        EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 10, to_bob.begin()))
            << "the prefix stays readable";
        EXPECT_EQ(bob.session->decrypt(1, to_bob), frame);
        EXPECT_TRUE(bob.session->decrypt(1, to_bob).empty()) << "replay";
        const Bytes to_alice = bob.session->encrypt(frame, 0);
        EXPECT_EQ(alice.session->decrypt(2, to_alice), frame);
        EXPECT_TRUE(alice.session->decrypt(3, to_alice).empty()) << "wrong sender";
    }
    // A tampered frame is dropped; the next good one still goes through.
    Bytes tampered = alice.session->encrypt(media_frame(9), 0);
    // With 1200 bytes of media the middle lies in the encrypted data, well past the epoch hashes
    // and wrapped secrets.
    tampered[tampered.size() / 2] ^= 0x40;
    EXPECT_TRUE(bob.session->decrypt(1, tampered).empty());
    EXPECT_EQ(bob.session->decrypt(1, alice.session->encrypt(media_frame(9), 0)), media_frame(9));
}

TEST_F(SessionGroup, AThirdParticipantJoinsAndTheKeyChanges) {
    auto& alice = host.join(1);
    auto& bob = host.join(2);
    ASSERT_TRUE(host.settle());
    // Lets the epoch of Alice's time alone run out, so that the next frame lists a single epoch.
    env.advance(TimeDelta::Seconds(10));
    const std::string two = alice.session->get_fingerprint_emojis();
    const Bytes before = alice.session->encrypt(media_frame(1), 0);
    ASSERT_EQ(group_epoch_count(before), 1u);

    auto& carol = host.join(3);
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.blocks(), 3u);
    const std::string three = carol.session->get_fingerprint_emojis();
    EXPECT_EQ(alice.session->get_fingerprint_emojis(), three);
    EXPECT_EQ(bob.session->get_fingerprint_emojis(), three);
    EXPECT_NE(three, two);

    // Carol holds only the key of her own block: older frames stay closed to her.
    EXPECT_TRUE(carol.session->decrypt(1, before).empty());
    EXPECT_EQ(bob.session->decrypt(1, before), media_frame(1)) << "old epoch kept for 10 s";
    const Bytes after = alice.session->encrypt(media_frame(2), 4);
    ASSERT_EQ(group_epoch_count(Bytes(after.begin() + 4, after.end())), 2u);
    // after has a 4-byte prefix and a 4-byte count, so its hashes sit at 8 to 40 and 40 to 72;
    // before has no prefix, so its single hash sits at 4 to 36.
    EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + 40),
              Bytes(before.begin() + 4, before.begin() + 36))
        << "the old epoch first";
    EXPECT_NE(Bytes(after.begin() + 40, after.begin() + 72),
              Bytes(before.begin() + 4, before.begin() + 36))
        << "then the new one";
    EXPECT_EQ(carol.session->decrypt(1, after), media_frame(2));
    EXPECT_EQ(bob.session->decrypt(1, after), media_frame(2));
    EXPECT_EQ(alice.session->decrypt(3, carol.session->encrypt(media_frame(3), 0)), media_frame(3));

    // Ten seconds after the block the old key is gone.
    env.advance(TimeDelta::Seconds(10));
    const Bytes later = alice.session->encrypt(media_frame(4), 0);
    EXPECT_EQ(group_epoch_count(later), 1u);
    EXPECT_EQ(carol.session->decrypt(1, later), media_frame(4));
    const Bytes old_only = bob.session->encrypt(media_frame(5), 0);
    EXPECT_EQ(group_epoch_count(old_only), 1u);
    EXPECT_EQ(alice.session->decrypt(2, old_only), media_frame(5));
}

TEST_F(SessionGroup, ARejoiningParticipantReplacesItsOldKey) {
    auto& alice = host.join(1);
    auto& bob = host.join(2);
    ASSERT_TRUE(host.settle());
    // Bob's client restarts with a new session and the same user id.
    auto& bob_again = host.join(2);
    // The first session stays in members_ and still gets pushes; the agreement check passes it
    // over once it reports failure.
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.blocks(), 3u);
    EXPECT_TRUE(bob.session->failed()) << "its key left the group";
    EXPECT_FALSE(alice.session->failed());
    const Bytes frame = media_frame(7);
    EXPECT_EQ(bob_again.session->decrypt(1, alice.session->encrypt(frame, 0)), frame);
    EXPECT_EQ(alice.session->decrypt(2, bob_again.session->encrypt(frame, 0)), frame);
}

TEST_F(SessionGroup, FramesFlowFromOtherThreadsWhileAParticipantJoins) {
    auto& alice = host.join(1);
    auto& bob = host.join(2);
    ASSERT_TRUE(host.settle());
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Encoded-frame threads of both directions; a frame may be dropped while keys change, never
    // garbled.
    auto stream = [&](Session& from, std::int64_t from_id, Session& to, std::uint8_t seed) {
        for (int i = 0; i < 2000 && !stop; ++i) {
            const Bytes frame = media_frame(seed, 200);
            const Bytes encrypted = from.encrypt(frame, 3);
            // An empty result from encrypt or decrypt means a dropped frame, which is tolerated
            // here; frames that do open must match.
            if (encrypted.empty()) continue;
            const Bytes decrypted = to.decrypt(from_id, encrypted);
            if (decrypted.empty()) continue;
            EXPECT_EQ(decrypted, frame);
            ++delivered;
        }
    };
    // std::ref is needed because std::thread copies its arguments, and the threads have to work on
    // the very sessions the host relays to.
    std::thread up(stream, std::ref(*alice.session), 1, std::ref(*bob.session), 1);
    std::thread down(stream, std::ref(*bob.session), 2, std::ref(*alice.session), 2);
    auto& carol = host.join(3);
    // The result is kept and asserted after both joins: a failing ASSERT returns from the test,
    // and destroying a std::thread that is still joinable ends the program.
    const bool settled = host.settle();
    stop = true;
    up.join();
    down.join();
    ASSERT_TRUE(settled);
    // Without this check a run in which every frame was dropped would pass the loop unnoticed.
    EXPECT_GT(delivered.load(), 0);
    EXPECT_FALSE(alice.session->failed());
    EXPECT_FALSE(bob.session->failed());
    EXPECT_EQ(carol.session->decrypt(1, alice.session->encrypt(media_frame(1), 0)), media_frame(1));
}

}  // namespace
}  // namespace sonorix::e2e
