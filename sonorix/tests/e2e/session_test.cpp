/*
 * Plays the host around one session: hands it blocks by subchain and offset, moves a fake clock,
 * then checks the requests, outbound messages, failures and encrypted frames that result. Subchain
 * 0 carries the group's blocks and keys; subchain 1 carries the commits and reveals behind the
 * fingerprint emojis. The offset given to apply_blocks is the one after its last item, so two
 * items at offset 14 are items 12 and 13. Its last argument tells a short-poll answer (true) from
 * a push (false). The authority writes blocks in local form, so they go through to_server before
 * the session sees them.
 */
#include "e2e/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kit/base/testing/log_capture.h"
#include "session_test_util.hpp"
#include "tl/tl_reader.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e {
namespace {

using chain::Block;
using chain::GroupParticipant;
using chain::GroupState;
using testing::Authority;
using testing::ClockAndThread;
using testing::Recorder;
using testing::to_int256;
using testing::to_server;
using tl::Bytes;
using webrtc::TimeDelta;

// Must differ from Authority::kUserId (1000), since both sit in the same group and keys are
// addressed by user id.
constexpr std::int64_t kUser = 7;

// Takes the local form, as make_join_block returns it; a block in the service's form has another
// first word. The finish check makes bytes left over after the block a test failure too.
Block parse_block(const Bytes& bytes) {
    tl::TlReader reader(bytes);
    Block block = Block::fetch_boxed(reader);
    EXPECT_TRUE(reader.finish());
    return block;
}

// Reads the little-endian count of epochs that opens an encrypted frame. The frame must hold at
// least four bytes, so an empty one from a failed session must not be passed. The top byte is cast
// before its shift because a promoted int would overflow from 128 up.
std::uint32_t epoch_count(const Bytes& frame) {
    return static_cast<std::uint32_t>(frame[0]) | frame[1] << 8 | frame[2] << 16 |
           static_cast<std::uint32_t>(frame[3]) << 24;
}

// Drops the order of requests, so a test need not depend on which subchain's timer runs first.
// Equal requests collapse into one, so tests that care about the number compare the vector itself.
std::set<std::pair<int, int>> as_set(const std::vector<SubchainRequest>& requests) {
    std::set<std::pair<int, int>> out;
    for (const auto& r : requests) {
        EXPECT_EQ(r.limit, 50);
        out.insert({r.subchain, r.height});
    }
    return out;
}

// Each test gets a new session, authority and clock. The authority can write blocks ahead of what
// the session has been given, which lets a test choose the order of delivery and leave gaps.
class SessionTest : public ::testing::Test {
protected:
    // Callbacks are attached before a test can cause a request or a failure, so none goes
    // unrecorded.
    SessionTest() { recorder.attach(*session); }
    // The session goes first: its callbacks point into the recorder and its timers run on the
    // thread that env owns.
    ~SessionTest() override { session.reset(); }

    // This session's entry in a group, built from its current public key. The session finds itself
    // by user id and key together, so both have to match.
    GroupParticipant me(std::int32_t version = 0) const {
        return {kUser, to_int256(session->public_key()), true, true, version};
    }
    // The version goes to both participants, because the epoch key is derived from the block hash
    // only when everyone is at version 1 or more.
    GroupState group(std::int32_t version = 0) const {
        return {{authority.self(version), me(version)}, 0};
    }
    // Authority blocks up to `height`, all with this session in the group.
    void write_blocks(std::size_t height, std::int32_t version = 0) {
        while (authority.blocks().size() <= height) authority.add_block(group(version));
    }
    // The block must have been written already; write_blocks(6), for example, makes heights 0 to 6
    // available.
    Bytes server_block(std::size_t height) const { return to_server(authority.blocks()[height]); }

    // Items 7, 8, 9 are blocks 0, 1, 2: the chain starts, the next offset is 10.
    void start_at_ten() {
        // Writes four blocks more than are applied. Block h belongs at item 7 + h, so blocks 3 to
        // 6 are left for the tests to deliver as items 10 to 13.
        write_blocks(6);
        session->apply_blocks(0, 10, {server_block(0), server_block(1), server_block(2)}, true);
        ASSERT_FALSE(session->failed());
        ASSERT_EQ(session->subchain_state(0).next_offset, 10);
    }

    // Whether the session's frames are readable under the epoch of block `height`.
    bool reads_under(std::size_t height) {
        // The reader knows a single epoch, so a match proves that the frame can be opened with
        // that block's key. It doesn't prove that this is the newest epoch, since a frame can list
        // several while older ones are still remembered.
        const Bytes frame = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        const auto encrypted = session->encrypt(frame, 2);
        if (encrypted.empty()) return false;
        auto reader = authority.reader(height);
        return reader.decrypt(kUser, encrypted) == frame;
    }

    // Members are destroyed in reverse order, so env, declared first, outlives everything that may
    // use its thread or clock.
    ClockAndThread env;
    Recorder recorder;
    Authority authority;
    std::shared_ptr<Session> session = std::make_shared<Session>(env.thread(), kUser);
};

// The conversion takes one off the little-endian first word and leaves the rest alone. It gives
// nothing for input under four bytes or for a word that is already a local block, commit or
// reveal, so a local object can't be converted twice. In the carry case the word is 0x00000100,
// which becomes 0x000000ff and is stored as ff 00 00 00.
TEST(SessionServerForm, ConvertsByTheFirstWord) {
    struct Case {
        const char* name;
        Bytes in;
        std::optional<Bytes> out;
    };
    const Case cases[] = {
        {"three bytes", {0xb7, 0x3d, 0x9a}, std::nullopt},
        {"service block", {0xb7, 0x3d, 0x9a, 0x63, 0x42}, Bytes{0xb6, 0x3d, 0x9a, 0x63, 0x42}},
        {"local block", {0xb6, 0x3d, 0x9a, 0x63, 0x42}, std::nullopt},
        {"local commit", {0xe7, 0x2a, 0x51, 0xd1}, std::nullopt},
        {"local reveal", {0xd8, 0xf9, 0xf4, 0x83}, std::nullopt},
        {"service reveal", {0xd9, 0xf9, 0xf4, 0x83}, Bytes{0xd8, 0xf9, 0xf4, 0x83}},
        {"zero word wraps", {0, 0, 0, 0}, Bytes{0xff, 0xff, 0xff, 0xff}},
        {"carry", {0x00, 0x01, 0, 0}, Bytes{0xff, 0x00, 0, 0}},
    };
    // Each case compares the whole optional, so a refusal and a wrong conversion both show up
    // under the case's name.
    for (const auto& c : cases) {
        EXPECT_EQ(Session::from_server_to_local(c.in), c.out) << c.name;
    }
}

TEST_F(SessionTest, ShortPollAnswerStartsTheChainAndAppliesTheRest) {
    start_at_ten();
    EXPECT_TRUE(reads_under(2));
    // The last block is the third item: the join block builds on it.
    const Block join = parse_block(session->make_join_block());
    EXPECT_EQ(join.height, 3);
    EXPECT_EQ(join.previous_block_hash, authority.hash(2));

    // The poll is due exactly 5 s after the answer. Stopping 1 ms short and then stepping over the
    // edge pins the delay from both sides.
    env.advance(TimeDelta::Millis(4999));
    EXPECT_TRUE(recorder.take_requests().empty());
    env.advance(TimeDelta::Millis(1));
    // Subchain 1 is polled as well, from offset 0, although nothing was delivered on it: it
    // becomes eligible once the chain exists.
    EXPECT_EQ(as_set(recorder.take_requests()), (std::set<std::pair<int, int>>{{0, 10}, {1, 0}}));
    EXPECT_TRUE(session->subchain_state(0).in_flight);
}

TEST_F(SessionTest, OldEpochsAreForgottenTenSecondsAfterTheNextBlock) {
    start_at_ten();
    auto frame = session->encrypt({1, 2, 3}, 0);
    // An epoch's ten seconds begin when a later block replaces it. Blocks 0 to 2 arrived at the
    // same instant, so epochs 0 and 1 expire together and epoch 2, which has no successor, stays.
    EXPECT_EQ(epoch_count(frame), 3u) << "blocks 0, 1 and 2 all within 10 s";
    env.advance(TimeDelta::Millis(9999));
    EXPECT_EQ(epoch_count(session->encrypt({1, 2, 3}, 0)), 3u);
    env.advance(TimeDelta::Millis(1));
    frame = session->encrypt({1, 2, 3}, 0);
    EXPECT_EQ(epoch_count(frame), 1u);
    // The 32-byte block hashes follow the four-byte count, so with one epoch left its hash fills
    // bytes 4 to 35.
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 36),
              Bytes(authority.hash(2).begin(), authority.hash(2).end()));
}

TEST_F(SessionTest, PushedGapIsRecheckedAfterASecondThenRequested) {
    start_at_ten();
    // Blocks 5 and 6 are items 12 and 13 while item 10 is next. Items 10 and 11 are missing, so
    // both blocks are held and no request goes out yet.
    session->apply_blocks(0, 14, {server_block(5), server_block(6)}, false);
    EXPECT_EQ(session->subchain_state(0).pending.size(), 2u);
    EXPECT_TRUE(session->subchain_state(0).waiting);
    EXPECT_TRUE(recorder.take_requests().empty());

    env.advance(TimeDelta::Seconds(1));
    const auto requests = recorder.take_requests();
    // A single request is expected because the gap check takes 1 s, while the regular polls armed
    // at the start are due after 5 s.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (SubchainRequest{0, 10, 50}));

    // The answer covers items 10 to 13, including the two held copies. These must leave the
    // pending map without being applied a second time, as a repeated block would not extend the
    // chain.
    session->apply_blocks(
        0, 14, {server_block(3), server_block(4), server_block(5), server_block(6)}, true);
    // Applying an answer and finishing its request are separate steps for the host; the finish
    // call belongs after the blocks, when the next offset is up to date.
    session->finish_subchain_request(0);
    EXPECT_FALSE(session->failed());
    EXPECT_EQ(session->subchain_state(0).next_offset, 14);
    EXPECT_TRUE(session->subchain_state(0).pending.empty());
    EXPECT_FALSE(session->subchain_state(0).in_flight);
    EXPECT_TRUE(reads_under(6));
    // Answered and finished with nothing pending: asked again 5 s later from the next offset.
    env.advance(TimeDelta::Seconds(5));
    EXPECT_EQ(as_set(recorder.take_requests()), (std::set<std::pair<int, int>>{{0, 14}, {1, 0}}));
}

TEST_F(SessionTest, FilledGapAppliesThePendingItemsInOrder) {
    start_at_ten();
    // The blocks arrive backwards, as items 12, 11 and 10. Just the last one fits the next offset,
    // and it must release 11 and then 12, since each block builds on the one before.
    session->apply_blocks(0, 13, {server_block(5)}, false);
    session->apply_blocks(0, 12, {server_block(4)}, false);
    EXPECT_EQ(session->subchain_state(0).pending.size(), 2u);
    session->apply_blocks(0, 11, {server_block(3)}, false);
    EXPECT_FALSE(session->failed());
    EXPECT_EQ(session->subchain_state(0).next_offset, 13);
    EXPECT_TRUE(session->subchain_state(0).pending.empty());
    EXPECT_TRUE(reads_under(5));
}

TEST_F(SessionTest, PushedItemsAlreadySeenAreSkipped) {
    start_at_ten();
    const Bytes garbage = {1, 2, 3, 4, 5};
    // The three items are numbers 8, 9 and 10. Garbage in the first two places would fail the
    // session if it were parsed, so success shows that they are dropped by index alone.
    session->apply_blocks(0, 11, {garbage, garbage, server_block(3)}, false);
    EXPECT_FALSE(session->failed()) << "items 8 and 9 are not applied again";
    EXPECT_EQ(session->subchain_state(0).next_offset, 11);
    EXPECT_TRUE(reads_under(3));
}

TEST_F(SessionTest, BroadcastAnswerSkipsWhatWasMissed) {
    start_at_ten();
    // An empty answer still moves the offset, here from 0 to 20.
    session->apply_blocks(1, 20, {}, true);
    EXPECT_EQ(session->subchain_state(1).next_offset, 20);
    const Bytes refused = to_server(Bytes{0xe7, 0x2a, 0x51, 0xd1, 0, 0, 0, 0});
    // The five items are numbers 35 to 39. Items 20 to 34 did not arrive, yet an answer on this
    // subchain does not wait for them: broadcasts, unlike blocks, need not be contiguous.
    session->apply_blocks(1, 40, std::vector<Bytes>(5, refused), true);
    EXPECT_FALSE(session->failed()) << "a refused broadcast is not a failure";
    EXPECT_EQ(session->subchain_state(1).next_offset, 40);
}

TEST_F(SessionTest, ShortPollAnswerDropsOlderPendingItems) {
    start_at_ten();
    const Bytes garbage = {1, 2, 3, 4, 5};
    session->apply_blocks(0, 26, {garbage}, false);
    session->apply_blocks(0, 30, {garbage}, false);
    // Blocks 3 and 4 become items 30 and 31 here, not 10 and 11. What counts for the chain is the
    // block's height and previous hash; the offset decides just its turn.
    session->apply_blocks(0, 32, {server_block(3), server_block(4)}, false);
    EXPECT_EQ(session->subchain_state(0).pending.size(), 4u);
    // The empty answer moves the next offset from 10 to 30. Held items below 30 are discarded,
    // then 30 and 31 are at their turn and bring the offset to 32.
    session->apply_blocks(0, 30, {}, true);
    EXPECT_FALSE(session->failed()) << "entries 25 and 29 were dropped, not applied";
    EXPECT_TRUE(session->subchain_state(0).pending.empty());
    EXPECT_EQ(session->subchain_state(0).next_offset, 32);
    EXPECT_TRUE(reads_under(4));
}

TEST_F(SessionTest, FirstPushedCopyOfAnIndexStays) {
    start_at_ten();
    const Bytes first = {1, 1, 1, 1};
    session->apply_blocks(0, 13, {first}, false);
    session->apply_blocks(0, 13, {Bytes{2, 2, 2, 2}}, false);
    // Neither copy is parsed while item 12 waits, so four arbitrary bytes are enough to tell which
    // one was kept.
    const auto pending = session->subchain_state(0).pending;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.at(12), first);
}

TEST_F(SessionTest, PushedItemsFarAheadAreNotHeldBack) {
    start_at_ten();
    const Bytes item = {1, 1, 1, 1};
    // With item 10 next, item 1010 is exactly 1000 ahead and is held, while item 1011 is one too
    // far and is dropped without an error. The third push covers items 4900 to 4999, all out of
    // range.
    session->apply_blocks(0, 1011, {item}, false);
    session->apply_blocks(0, 1012, {item}, false);
    session->apply_blocks(0, 5000, std::vector<Bytes>(100, item), false);
    const auto pending = session->subchain_state(0).pending;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.contains(1010));
}

// What waits for its turn is bounded in items and bytes per subchain: a push past either bound
// is refused whole, what is held stays, and the session goes on.
TEST_F(SessionTest, HeldBackItemsAreBoundedAndAPushPastTheBoundsIsRefused) {
    const std::string bytesRefusal =
        "Too many blocks waiting on subchain 0: at most 1000 items "
        "of 16777216 bytes in all are held back";
    start_at_ten();
    const Bytes large(Session::kMaxItemSize, 0xb7);
    // 16777216 / 1048576 gives 16 items of the largest size, which fill the byte bound exactly and
    // stay far below the bound of 1000 items.
    const std::size_t fit = Session::kMaxPendingBytes / large.size();
    for (std::size_t k = 0; k < fit; ++k) {
        // Offsets start at 15, so the held items are 14 to 29. Items 12 and 13 stay missing
        // throughout the test, which keeps this filler from reaching its turn and failing the
        // session.
        const auto offset = static_cast<std::int32_t>(15 + k);
        ASSERT_EQ(session->apply_blocks(0, offset, {large}, false), std::nullopt) << k;
    }
    const auto held = session->subchain_state(0).pending;
    ASSERT_EQ(held.size(), fit);
    // One byte more, alone or at the end of a push of items that fit, is refused.
    EXPECT_EQ(session->apply_blocks(0, 100, {Bytes{1}}, false), bytesRefusal);
    EXPECT_EQ(session->apply_blocks(0, 200, {Bytes(10, 1), Bytes(10, 2)}, false), bytesRefusal);
    // Items held already, and items further ahead than are ever held, add nothing.
    EXPECT_EQ(session->apply_blocks(0, 15, {large}, false), std::nullopt);
    EXPECT_EQ(session->apply_blocks(0, 5000, {large}, false), std::nullopt);
    EXPECT_EQ(session->subchain_state(0).pending, held);
    EXPECT_FALSE(session->failed());
    // Blocks that continue the chain are not held back and still go on.
    EXPECT_EQ(session->apply_blocks(0, 12, {server_block(3), server_block(4)}, false),
              std::nullopt);
    // Full pending storage must not block progress: items 10 and 11 are at their turn and go
    // straight to the chain.
    EXPECT_EQ(session->subchain_state(0).next_offset, 12);
    EXPECT_TRUE(reads_under(4));
}

TEST_F(SessionTest, BroadcastsWaitingForTheChainAreBoundedInNumber) {
    const std::string refusal =
        "Too many blocks waiting on subchain 1: at most 1000 items of "
        "16777216 bytes in all are held back";
    const Bytes item = {1, 2, 3, 4};
    // Broadcasts are held until a chain exists, even from item 0 on. This push has one item too
    // many, and refusing it whole leaves the map empty instead of holding the first 1000.
    EXPECT_EQ(session->apply_blocks(1, 1001, std::vector<Bytes>(1001, item), false), refusal);
    EXPECT_TRUE(session->subchain_state(1).pending.empty());
    EXPECT_EQ(session->apply_blocks(1, 1000, std::vector<Bytes>(1000, item), false), std::nullopt);
    // This is item 1000, still within the distance that can be held when item 0 is next, so it is
    // the number of items that refuses it.
    EXPECT_EQ(session->apply_blocks(1, 1001, {item}, false), refusal);
    EXPECT_EQ(session->subchain_state(1).pending.size(), 1000u);
    EXPECT_FALSE(session->failed());
}

TEST_F(SessionTest, BroadcastAnswerBeforeTheChainFailsOnlyWithItems) {
    webrtc::LogCapture capture(webrtc::LS_ERROR);
    // An empty answer carries nothing to apply, so it is harmless without a chain; the same call
    // with an item has no chain to apply it to.
    session->apply_blocks(1, 5, {}, true);
    EXPECT_FALSE(session->failed());
    session->apply_blocks(1, 6, {Bytes{1, 2, 3, 4}}, true);
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(recorder.failures(),
              std::vector<std::string>{"broadcast short-poll block before the call was created"});
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].text.find(
                  "ConferenceCall: broadcast short-poll block before the call was created"),
              std::string::npos);
}

TEST_F(SessionTest, BroadcastsArePolledOnlyOnceTheChainExists) {
    // The call arms a timer in place of sending a request. Polling subchain 0 is what can bring
    // the first block, so that one goes out at once.
    session->short_poll(1);
    EXPECT_TRUE(recorder.take_requests().empty());
    EXPECT_TRUE(session->subchain_state(1).waiting);
    env.advance(TimeDelta::Seconds(3));
    EXPECT_TRUE(recorder.take_requests().empty()) << "only re-arms its 1 s timer";
    session->short_poll(0);
    EXPECT_EQ(recorder.take_requests(), (std::vector<SubchainRequest>{{0, 0, 50}}));
}

TEST_F(SessionTest, FailedSessionStopsPollingAndDropsFrames) {
    start_at_ten();
    // Leaves a request in flight before the failure, so the test can show that finishing it later
    // changes nothing.
    session->short_poll(0);
    EXPECT_EQ(recorder.take_requests(), (std::vector<SubchainRequest>{{0, 10, 50}}));
    const Bytes frame_for_later = session->encrypt({1, 2, 3}, 0);
    ASSERT_FALSE(frame_for_later.empty());

    // This is item 10, exactly at its turn, so it is parsed at once and the failure is immediate.
    session->apply_blocks(0, 11, {Bytes{1, 2, 3, 4, 5}}, false);
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(session->failure(), "not a chain block");
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{"not a chain block"});
    session->finish_subchain_request(0);
    EXPECT_TRUE(session->subchain_state(0).in_flight);
    EXPECT_TRUE(session->encrypt({1, 2, 3}, 0).empty());
    EXPECT_TRUE(session->decrypt(Authority::kUserId, frame_for_later).empty());
    EXPECT_TRUE(session->make_join_block().empty());

    // Three steps, not one of 15 s: a timer that re-arms itself counts from the clock's new time,
    // so a single jump would run it once and hide continued polling.
    env.advance(TimeDelta::Seconds(5));
    env.advance(TimeDelta::Seconds(5));
    env.advance(TimeDelta::Seconds(5));
    EXPECT_LE(recorder.take_requests().size(), 1u) << "at most the poll already armed";
    session->apply_blocks(0, 12, {server_block(3)}, true);
    EXPECT_TRUE(session->encrypt({1, 2, 3}, 0).empty()) << "failure is sticky";
    EXPECT_EQ(recorder.failures().size(), 1u) << "told once";
}

// A block at its turn that does not extend the chain (here one the chain already holds) fails
// the session, and the failure callback is told why.
TEST_F(SessionTest, ABlockThatDoesNotExtendTheChainIsReported) {
    start_at_ten();
    EXPECT_TRUE(recorder.failures().empty());
    // Block 1 parses well and item 10 is its turn, so the refusal comes from the chain itself,
    // which already stands at height 2.
    session->apply_blocks(0, 11, {server_block(1)}, false);
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{"block does not extend the chain"});
}

// What the caller refuses before handing items over: items that are no block whatever the chain,
// and last blocks that no join block can be built on.
TEST_F(SessionTest, ChecksTellWhatCanNeverBeApplied) {
    write_blocks(0);
    const Bytes good = server_block(0);
    Bytes trailing = good;
    trailing.push_back(0);
    // Height -1 makes a block that is well formed but can't be a starting point. It is changed
    // after parsing and written again, so everything else in it stays valid.
    Block below = parse_block(authority.blocks()[0]);
    below.height = -1;
    tl::TlWriter writer;
    below.store_boxed(writer);
    const Bytes noAnchor = to_server(writer.result());
    const struct {
        const char* name;
        Bytes item;
        std::optional<std::string> block;
        std::optional<std::string> last;
    } cases[] = {
        {"a block", good, std::nullopt, std::nullopt},
        {"three bytes", Bytes{0xb7, 0x3d, 0x9a}, "not in the service's form",
         "not in the service's form"},
        {"a block in local form", authority.blocks()[0], "not in the service's form",
         "not in the service's form"},
        {"garbage", Bytes{1, 2, 3, 4, 5}, "not a chain block", "not a chain block"},
        {"a block and a byte more", trailing, "not a chain block", "not a chain block"},
        {"a block of height -1", noAnchor, std::nullopt, "cannot start a chain"},
        {"larger than any block", Bytes(Session::kMaxItemSize + 1, 0xb7),
         "larger than 1048576 bytes", "larger than 1048576 bytes"},
    };
    // Both checks run on the same item to show where they differ: check_last_block adds the demand
    // that a chain can start from the block, which matters in the height -1 case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Session::check_block(c.item), c.block);
        EXPECT_EQ(Session::check_last_block(c.item), c.last);
    }
    // The limit is inclusive. Size is judged apart from content, so these bytes pass although they
    // are no block.
    EXPECT_EQ(Session::check_item(Bytes(Session::kMaxItemSize, 1)), std::nullopt);
    EXPECT_EQ(Session::check_item(Bytes(Session::kMaxItemSize + 1, 1)),
              "larger than 1048576 bytes");
}

TEST_F(SessionTest, TimersOfADestroyedSessionDoNothing) {
    start_at_ten();
    const std::weak_ptr<Session> weak = session;
    session.reset();
    // The poll timers are still armed here, so an expired pointer proves that they hold no owning
    // reference to the session.
    EXPECT_TRUE(weak.expired());
    env.advance(TimeDelta::Seconds(10));
    EXPECT_TRUE(recorder.take_requests().empty());
}

TEST_F(SessionTest, OtherSubchainsAreIgnored) {
    start_at_ten();
    recorder.take_requests();
    // On subchain 0 an item like this would fail the session, so success shows that unknown
    // subchains are turned away before any parsing.
    session->apply_blocks(2, 5, {Bytes{1, 2, 3, 4}}, true);
    session->apply_blocks(-1, 5, {Bytes{1, 2, 3, 4}}, false);
    session->finish_subchain_request(2);
    session->short_poll(2);
    EXPECT_FALSE(session->failed());
    EXPECT_TRUE(recorder.take_requests().empty());
}

TEST_F(SessionTest, FirstBlocksThatGiveNoKeyFailTheSession) {
    struct Case {
        const char* name;
        // A function and not a ready group, because the session's and the signer's keys are
        // generated anew for each case.
        std::function<GroupState(const GroupParticipant& self, const GroupParticipant& signer)>
            group;
        // The user whose key header is wrapped under a secret it doesn't share; -1 matches nobody
        // here, so all headers are good.
        std::int64_t garbled;
        const char* reason;
    };
    const Case cases[] = {
        {"not a participant",
         [](const auto&, const auto& signer) {
             return GroupState{{signer}, 0};
         },
         -1, "not a participant of the group"},
        {"own key under another user id",
         [](const auto& self, const auto& signer) {
             GroupParticipant moved = self;
             moved.user_id = kUser + 1;
             return GroupState{{signer, moved}, 0};
         },
         -1, "not a participant of the group"},
        {"header that does not open",
         [](const auto& self, const auto& signer) {
             return GroupState{{signer, self}, 0};
         },
         kUser, "group key not readable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Failure is sticky, so each case needs its own session and its own recorder.
        const auto fresh = std::make_shared<Session>(env.thread(), kUser);
        Recorder told;
        told.attach(*fresh);
        Authority writer;
        writer.add_block(
            c.group({kUser, to_int256(fresh->public_key()), false, false, 0}, writer.self()),
            c.garbled);
        fresh->apply_blocks(0, 1, {to_server(writer.blocks()[0])}, true);
        EXPECT_TRUE(fresh->failed()) << c.name;
        EXPECT_EQ(told.failures(), std::vector<std::string>{c.reason});
        EXPECT_TRUE(fresh->encrypt({1, 2, 3}, 0).empty()) << c.name;
    }
}

TEST_F(SessionTest, EpochKeyIsDerivedOnceEveryoneIsAtVersionOne) {
    for (const std::int32_t version : {0, 1}) {
        Authority writer;
        const auto fresh = std::make_shared<Session>(env.thread(), kUser);
        // Both participants get the loop's version, so the group is either wholly at 0 or wholly
        // at 1.
        const GroupState g{
            {writer.self(version), {kUser, to_int256(fresh->public_key()), false, false, version}},
            0};
        writer.add_block(g);
        fresh->apply_blocks(0, 1, {to_server(writer.blocks()[0])}, true);
        ASSERT_FALSE(fresh->failed());
        const Bytes frame = {9, 8, 7, 6};
        const auto encrypted = fresh->encrypt(frame, 0);
        EXPECT_EQ(writer.reader(0).decrypt(kUser, encrypted), frame) << version;
        // HMAC-SHA512 of the block hash under the raw key, first half, from version 1 on.
        const auto mac = openssl::Hmac::sha512(writer.raw_key(0), writer.hash(0));
        const Bytes derived(mac.begin(), mac.begin() + 32);
        const Bytes expected = version > 0 ? derived : writer.raw_key(0);
        // The key that must not work. At version 0 that is the derived one, at version 1 the raw
        // one, so a session that used the wrong rule would fail both checks below.
        const Bytes other = version > 0 ? writer.raw_key(0) : derived;
        EXPECT_EQ(writer.reader(0, expected).decrypt(kUser, fresh->encrypt(frame, 0)), frame);
        EXPECT_FALSE(writer.reader(0, other).decrypt(kUser, fresh->encrypt(frame, 0)));
        // Frames go the other way too.
        const auto back = writer.reader(0).encrypt(0, frame, 1);
        ASSERT_TRUE(back);
        EXPECT_EQ(fresh->decrypt(Authority::kUserId, *back), frame);
    }
}

TEST_F(SessionTest, JoinBlockOfANewGroup) {
    const Bytes join = session->make_join_block();
    ASSERT_FALSE(join.empty());
    // The first word is that of a local block, so the host must convert the result before giving
    // it back to a session.
    EXPECT_EQ(Bytes(join.begin(), join.begin() + 4), (Bytes{0xb6, 0x3d, 0x9a, 0x63}));
    const Block block = parse_block(join);
    EXPECT_EQ(block.height, 0);
    // The group state comes first and the shared key second; the reads below rely on that order.
    ASSERT_EQ(block.changes.size(), 2u);
    const auto& state = std::get<chain::ChangeSetGroupState>(block.changes[0].value).group_state;
    EXPECT_EQ(
        state.participants,
        (std::vector<GroupParticipant>{{kUser, to_int256(session->public_key()), true, true, 0}}));
    EXPECT_EQ(state.non_participant_permissions, 3);
    const auto& key = std::get<chain::ChangeSetSharedKey>(block.changes[1].value).shared_key;
    EXPECT_EQ(key.destination_user_ids, (std::vector<std::int64_t>{kUser}));
    // Headers pair up with the destination user ids, one for each participant, which here is this
    // user alone.
    ASSERT_EQ(key.destination_headers.size(), 1u);
    EXPECT_EQ(key.destination_headers[0].size(), 32u);
    EXPECT_EQ(key.encrypted_shared_key.size(), 64u);

    // Its own block starts its chain; its commit and reveal come back through the host.
    session->apply_blocks(0, 1, {to_server(join)}, true);
    ASSERT_FALSE(session->failed());
    EXPECT_EQ(session->get_fingerprint_emojis(), "");
    // The first round returns the commit, the second the reveal, which is sent once the commit has
    // come back. They are items 0 and 1 of subchain 1. With one participant, that completes the
    // exchange and the emojis appear.
    for (int round = 0; round < 2; ++round) {
        const auto outbound = recorder.take_outbound();
        ASSERT_EQ(outbound.size(), 1u) << round;
        session->apply_blocks(1, round + 1, {to_server(outbound[0])}, false);
    }
    EXPECT_FALSE(session->failed());
    EXPECT_FALSE(session->get_fingerprint_emojis().empty());
    EXPECT_EQ(recorder.emojis(), std::vector<std::string>{session->get_fingerprint_emojis()});
}

TEST_F(SessionTest, JoinBlockReplacesTheOlderKeyOfThisUser) {
    const auto old_key = openssl::Key25519::generate();
    const GroupParticipant other{2000, openssl::Key25519::generate().public_key_bytes(), false,
                                 false, 0};
    // This user is already in the group under an old key, between two others, so the result shows
    // both the replacement and the order of the rest.
    const GroupState before{
        {authority.self(), {kUser, old_key.public_key_bytes(), true, false, 0}, other}, 3};
    authority.add_block(before);
    // Gives the join block something to build on without starting the session's own chain.
    session->set_last_block(server_block(0));
    const Bytes join = session->make_join_block();
    ASSERT_FALSE(join.empty());
    const Block block = parse_block(join);
    EXPECT_EQ(block.height, 1);
    EXPECT_EQ(block.previous_block_hash, authority.hash(0));
    const auto& state = std::get<chain::ChangeSetGroupState>(block.changes[0].value).group_state;
    // The old entry is removed and the new one appended, so the others keep their order and this
    // user moves from second place to last.
    EXPECT_EQ(
        state.participants,
        (std::vector<GroupParticipant>{
            authority.self(), other, {kUser, to_int256(session->public_key()), true, true, 0}}));
    EXPECT_EQ(state.non_participant_permissions, 3);
    // Peers holding block 0 accept it.
    auto chain = chain::ClientBlockchain::create_from_block(authority.blocks()[0]);
    ASSERT_TRUE(chain);
    EXPECT_TRUE(chain->try_apply_block(join));
}

TEST_F(SessionTest, LastBlockInLocalFormFailsTheJoin) {
    authority.add_block(group());
    // Setting the block reports nothing; the wrong form comes to light when the join block is
    // built, and that fails the whole session.
    session->set_last_block(authority.blocks()[0]);
    EXPECT_TRUE(session->make_join_block().empty());
    EXPECT_TRUE(session->failed());
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{"join block cannot be built"});
    EXPECT_TRUE(session->encrypt({1, 2, 3}, 0).empty());
}

}  // namespace
}  // namespace sonorix::e2e
