/*
 * Feeds two ordered streams of items into one participant's chain and verification, and decides
 * when to ask for more. An item enters through apply_blocks and reaches apply only when its index
 * equals next_offset or no chain exists yet; early pushes sit in pending until
 * check_waiting_blocks finds their turn. That method also picks the next step: a request, a
 * one-second wait or a five-second poll. Broadcasts depend on a chain, which a main-chain block
 * has to start first. Failures are recorded by fail, whatever locks are held, and told afterwards
 * by report_failure.
 */
#include "e2e/session.hpp"

#include <algorithm>

#include "kit/base/logging.h"

namespace sonorix::e2e {
namespace {

// Subchain indexes and generations wrap around like the service's 32-bit counters.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    // Signed overflow is undefined, so the sum is taken in unsigned arithmetic, which wraps:
    // 2147483647 plus 1 gives -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Reads four bytes, lowest first, whatever the host's byte order; the caller makes sure that data
// holds at least four.
std::uint32_t read_uint32(Session::ByteSpan data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// Must pass before a subchain number is used as an index into subchains_, which has two entries.
bool valid_subchain(std::int32_t subchain) {
    return subchain == Session::kMainChain || subchain == Session::kBroadcasts;
}

}  // namespace

// own_key_ is declared before encryption_ and verification_, so it is already generated when both
// are built from it; that order of declaration has to stay.
Session::Session(const wrtc::utils::SafeThread& update_thread, std::int64_t user_id)
    : own_key_(openssl::Key25519::generate()),
      update_thread_(update_thread),
      encryption_(std::make_unique<SessionEncryption>(user_id, own_key_)),
      verification_(std::make_unique<SessionVerification>(user_id, own_key_)) {}

Session::~Session() {
    {
        std::lock_guard lock(mutex_);
        encryption_.reset();
        verification_.reset();
    }
    outbound_block_callback_ = nullptr;
    emoji_callback_ = nullptr;
    subchain_request_callback_ = nullptr;
    failure_callback_ = nullptr;
}

// Returns a copy with its leading little-endian number lowered by one: a start of 05 01 00 00
// (261) becomes 04 01 00 00 (260). Unknown ids get through as well, so a caller that needs a
// certain kind of object must test the result, as check_block does.
std::optional<tl::Bytes> Session::from_server_to_local(ByteSpan data) {
    if (data.size() < 4) {
        return std::nullopt;
    }
    const std::uint32_t magic = read_uint32(data);
    if (is_good_magic(magic)) {
        return std::nullopt;
    }
    tl::Bytes out(data.begin(), data.end());
    const std::uint32_t local = magic - 1;
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(local >> (8 * i));
    }
    return out;
}

bool Session::is_good_magic(std::uint32_t magic) {
    return magic == chain::Block::kId || magic == chain::GroupBroadcastNonceCommit::kId ||
           magic == chain::GroupBroadcastNonceReveal::kId;
}

std::optional<std::string> Session::check_item(ByteSpan item) {
    // The bound itself still passes: 1048576 bytes are accepted, 1048577 are not.
    if (item.size() > kMaxItemSize) {
        return "larger than " + std::to_string(kMaxItemSize) + " bytes";
    }
    return std::nullopt;
}

std::optional<std::string> Session::check_block(ByteSpan item) {
    if (auto why = check_item(item)) {
        return why;
    }
    const auto local = from_server_to_local(item);
    if (!local) {
        return "not in the service's form";
    }
    if (!chain::ClientBlockchain::is_block(*local)) {
        return "not a chain block";
    }
    return std::nullopt;
}

std::optional<std::string> Session::check_last_block(ByteSpan block) {
    if (auto why = check_block(block)) {
        return why;
    }
    // The dereference relies on check_block, which gives no reason only when the same conversion
    // succeeded. The chain built here is a trial and is dropped at once.
    if (!chain::ClientBlockchain::create_from_block(*from_server_to_local(block))) {
        return "cannot start a chain";
    }
    return std::nullopt;
}

// Leaves the callback to report_failure, because it can run with mutex_ held. Flag and reason
// change under one lock, so a thread that sees failed_ and then calls failure() gets the reason,
// not an empty string.
void Session::fail(const char* reason) {
    std::lock_guard lock(failure_mutex_);
    if (!failed_.exchange(true)) {
        failure_ = reason;
    }
}

std::string Session::failure() const {
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

void Session::report_failure() {
    std::string reason;
    {
        std::lock_guard lock(failure_mutex_);
        if (!failed_ || failure_reported_) {
            return;
        }
        failure_reported_ = true;
        reason = failure_;
    }
    failure_callback_(std::move(reason));
}

// Takes mutex_, which is not recursive, so code that already holds it has to test chain_ directly,
// as apply does for broadcasts.
bool Session::has_chain() const {
    std::lock_guard lock(mutex_);
    return chain_.has_value();
}

std::optional<std::string> Session::apply_blocks(std::int32_t subchain, std::int32_t offset,
                                                 const std::vector<tl::Bytes>& blocks,
                                                 bool short_poll) {
    // An unknown subchain is dropped silently: the caller gets the same nullopt as for accepted
    // blocks.
    if (!valid_subchain(subchain)) {
        return std::nullopt;
    }
    std::lock_guard polling(polling_mutex_);
    auto refused = apply_blocks_locked(subchain, offset, blocks, short_poll);
    report_failure();
    return refused;
}

std::optional<std::string> Session::apply_blocks_locked(std::int32_t subchain, std::int32_t offset,
                                                        const std::vector<tl::Bytes>& blocks,
                                                        bool short_poll) {
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    const auto count = static_cast<std::int32_t>(blocks.size());
    // offset is the index after the last item: offset 12 with three blocks covers 9, 10 and 11, so
    // first is 9.
    const std::int32_t first = wrapping_add(offset, -count);
    const bool hold_back =
        !short_poll && (first > state.next_offset || (subchain != kMainChain && !has_chain()));
    // Which items a push holds back: those within reach that are not held already.
    const auto held = [&](std::int32_t k) {
        const std::int32_t index = wrapping_add(first, k);
        // With next_offset 10, index 9 gives -1 and is skipped as already passed, 1010 gives 1000
        // and is kept, and 1011 is too far ahead.
        const std::int32_t ahead = wrapping_add(index, -state.next_offset);
        return ahead >= 0 && ahead <= kMaxPendingAhead && !state.pending.contains(index);
    };
    // Adds what this push would store to what is waiting now; items already waiting are not
    // counted twice. This comes before any write, so that a refusal can leave everything as it
    // was.
    if (hold_back && !failed_) {
        std::size_t items = state.pending.size();
        std::size_t bytes = 0;
        for (const auto& entry : state.pending) {
            bytes += entry.second.size();
        }
        for (std::int32_t k = 0; k < count; ++k) {
            if (held(k)) {
                ++items;
                bytes += blocks[static_cast<std::size_t>(k)].size();
            }
        }
        if (items > kMaxPendingItems || bytes > kMaxPendingBytes) {
            return "Too many blocks waiting on subchain " + std::to_string(subchain) +
                   ": at most " + std::to_string(kMaxPendingItems) + " items of " +
                   std::to_string(kMaxPendingBytes) + " bytes in all are held back";
        }
    }
    // Runs before the exits for a failed session and a held-back push, so the newest block is
    // remembered even if it cannot be applied yet. Comparing offsets keeps a late answer with
    // older blocks from replacing a newer one.
    if (subchain == kMainChain && count > 0 && offset > last_block_offset_) {
        last_block_ = blocks.back();
        last_block_offset_ = offset;
    }
    if (short_poll) {
        // Indexes below offset count as covered by the answer, so waiting copies of them go:
        // offset 12 drops 11 and keeps 12.
        std::erase_if(state.pending, [offset](const auto& entry) { return entry.first < offset; });
        // request puts off asking for broadcasts until a chain exists, so items arriving here
        // break that order and fail the session. An empty answer is let through.
        if (subchain != kMainChain && !has_chain() && count > 0) {
            RTC_LOG(LS_ERROR) << "ConferenceCall: broadcast short-poll block before the call was "
                                 "created";
            fail("broadcast short-poll block before the call was created");
            return std::nullopt;
        }
        if (failed_) {
            return std::nullopt;
        }
        // Broadcasts may jump a gap: if the answer starts at 20 while 15 is expected, 15 to 19 are
        // given up and work goes on at 20.
        if (subchain != kMainChain && first > state.next_offset) {
            state.next_offset = first;
        }
    } else {
        if (failed_) {
            return std::nullopt;
        }
        if (hold_back) {
            for (std::int32_t k = 0; k < count; ++k) {
                if (held(k)) {
                    state.pending.emplace(wrapping_add(first, k),
                                          blocks[static_cast<std::size_t>(k)]);
                }
            }
            check_waiting_blocks(subchain, false);
            return std::nullopt;
        }
    }
    for (std::int32_t k = 0; k < count; ++k) {
        const std::int32_t index = wrapping_add(first, k);
        // With a chain, repeats are stepped over: next_offset 10 and items 9, 10 and 11 skip the
        // first, apply the other two and end at 12. Without one, the first block starts the chain
        // whatever its index, so a participant can begin in the middle of a long history.
        if (!has_chain() || index == state.next_offset) {
            apply(subchain, blocks[static_cast<std::size_t>(k)]);
        }
        state.next_offset = std::max(state.next_offset, wrapping_add(index, 1));
    }
    // Matters for an empty answer, where the loop did nothing: the expected index still moves up
    // to offset.
    state.next_offset = std::max(state.next_offset, offset);
    check_waiting_blocks(subchain, false);
    return std::nullopt;
}

void Session::apply(std::int32_t subchain, ByteSpan item) {
    if (subchain != kMainChain) {
        std::optional<tl::Bytes> emoji_hash;
        {
            std::lock_guard lock(mutex_);
            if (!chain_) {
                fail("broadcast before the chain");
                return;
            }
            // A broadcast that is not in the service's form is ignored, whereas a main-chain item
            // in that state fails the session.
            if (const auto local = from_server_to_local(item)) {
                try {
                    verification_->receive_inbound_message(*local);
                } catch (...) {
                    // Only signing our own reveal can throw here.
                    fail("own verification message could not be signed");
                }
                emoji_hash = verification_->emoji_hash();
            }
        }
        update_emojis(emoji_hash);
        check_for_outbound_messages();
        return;
    }
    if (has_chain()) {
        if (!apply_block(item)) {
            return;
        }
    } else {
        if (!init_blockchain(item)) {
            return;
        }
        // The first block opens polling on both subchains. One whose waiting timer is set is left
        // alone, since that timer leads into check_waiting_blocks anyway.
        for (const std::int32_t s : {kMainChain, kBroadcasts}) {
            if (!subchains_[static_cast<std::size_t>(s)].waiting) {
                schedule_short_poll(s);
            }
        }
    }
    refresh_from_call();
    check_for_outbound_messages();
}

bool Session::apply_block(ByteSpan item) {
    std::lock_guard lock(mutex_);
    try {
        const auto local = from_server_to_local(item);
        if (!local || !chain_->try_apply_block(*local)) {
            fail(local && chain::ClientBlockchain::is_block(*local)
                     ? "block does not extend the chain"
                     : "not a chain block");
            return false;
        }
        // Verification and the shared key are updated only after the chain has accepted the block,
        // because both steps work from the new chain state.
        verification_->on_new_main_block(chain_->inner());
        return update_group_shared_key();
    } catch (...) {
        fail("block could not be applied");
        return false;
    }
}

bool Session::init_blockchain(ByteSpan item) {
    std::lock_guard lock(mutex_);
    try {
        const auto local = from_server_to_local(item);
        auto chain = local ? chain::ClientBlockchain::create_from_block(*local) : std::nullopt;
        if (!chain) {
            fail("block cannot start the chain");
            return false;
        }
        // Set before the steps below, so an exception in them leaves has_chain() true in a failed
        // session.
        chain_ = std::move(*chain);
        verification_->on_new_main_block(chain_->inner());
        return update_group_shared_key();
    } catch (...) {
        fail("block could not start the chain");
        return false;
    }
}

// Works through pending in index order. With next_offset 5 and items 4, 5 and 7 waiting, 4 is
// dropped, 5 is applied and 7 stays behind the gap at 6. The gap first gets a one-second wait, in
// which a push may still fill it; only the call from that timer passes may_request as true and
// asks for the missing items.
void Session::check_waiting_blocks(std::int32_t subchain, bool may_request) {
    if (failed_) {
        return;
    }
    if (!has_chain()) {
        schedule_waiting(subchain);
        return;
    }
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    // An answer is still due, and finish_subchain_request comes back here once it is in, so a
    // second request would only repeat the first.
    if (state.in_flight) {
        return;
    }
    cancel_short_poll(subchain);
    while (true) {
        if (state.pending.empty()) {
            cancel_waiting(subchain);
            schedule_short_poll(subchain);
            return;
        }
        const auto next = state.pending.begin();
        const std::int32_t index = next->first;
        if (index > state.next_offset) {
            break;
        }
        if (index == state.next_offset) {
            // The span points into the pending entry, so the entry must not be erased until apply
            // has returned.
            apply(subchain, next->second);
            if (failed_) {
                return;
            }
            state.next_offset = std::max(state.next_offset, wrapping_add(index, 1));
        }
        state.pending.erase(index);
    }
    if (may_request) {
        request(subchain);
    } else {
        schedule_waiting(subchain);
    }
}

// Needed after every request, even one that brought nothing: until in_flight is cleared,
// check_waiting_blocks returns early and sets no timer.
void Session::finish_subchain_request(std::int32_t subchain) {
    if (!valid_subchain(subchain)) {
        return;
    }
    std::lock_guard polling(polling_mutex_);
    if (failed_) {
        return;
    }
    subchains_[static_cast<std::size_t>(subchain)].in_flight = false;
    check_waiting_blocks(subchain, false);
    report_failure();
}

void Session::short_poll(std::int32_t subchain) {
    if (!valid_subchain(subchain)) {
        return;
    }
    std::lock_guard polling(polling_mutex_);
    request(subchain);
}

SubChainState Session::subchain_state(std::int32_t subchain) const {
    std::lock_guard polling(polling_mutex_);
    return valid_subchain(subchain) ? subchains_[static_cast<std::size_t>(subchain)]
                                    : SubChainState{};
}

void Session::request(std::int32_t subchain) {
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    // Raising both generations disarms whichever timer is set, so the request takes the place of
    // the poll and the wait.
    state.poll_generation = wrapping_add(state.poll_generation, 1);
    state.waiting_generation = wrapping_add(state.waiting_generation, 1);
    state.waiting = false;
    if (subchain != kMainChain && !has_chain()) {
        schedule_waiting(subchain);
        return;
    }
    state.in_flight = true;
    subchain_request_callback_(SubchainRequest{subchain, state.next_offset, kRequestLimit});
}

// A posted task is not withdrawn but made stale. It carries the generation it was posted with, say
// 7; a later schedule, cancel or request raises the counter to 8, and on_poll_timer then finds a
// mismatch and does nothing. The waiting timer works the same way with its own counter.
void Session::schedule_short_poll(std::int32_t subchain) {
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    state.poll_generation = wrapping_add(state.poll_generation, 1);
    update_thread_.PostDelayedTask(
        [weak = weak_from_this(), subchain, generation = state.poll_generation] {
            if (const auto self = weak.lock()) {
                self->on_poll_timer(subchain, generation);
            }
        },
        kShortPollDelay);
}

void Session::schedule_waiting(std::int32_t subchain) {
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    state.waiting_generation = wrapping_add(state.waiting_generation, 1);
    state.waiting = true;
    update_thread_.PostDelayedTask(
        [weak = weak_from_this(), subchain, generation = state.waiting_generation] {
            if (const auto self = weak.lock()) {
                self->on_waiting_timer(subchain, generation);
            }
        },
        kWaitingDelay);
}

void Session::cancel_short_poll(std::int32_t subchain) {
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    state.poll_generation = wrapping_add(state.poll_generation, 1);
}

void Session::cancel_waiting(std::int32_t subchain) {
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    state.waiting_generation = wrapping_add(state.waiting_generation, 1);
    state.waiting = false;
}

void Session::on_poll_timer(std::int32_t subchain, std::int32_t generation) {
    std::lock_guard polling(polling_mutex_);
    if (subchains_[static_cast<std::size_t>(subchain)].poll_generation == generation) {
        request(subchain);
    }
}

void Session::on_waiting_timer(std::int32_t subchain, std::int32_t generation) {
    std::lock_guard polling(polling_mutex_);
    SubChainState& state = subchains_[static_cast<std::size_t>(subchain)];
    if (state.waiting_generation == generation) {
        state.waiting = false;
        check_waiting_blocks(subchain, true);
        // The check above may apply items and fail. on_poll_timer only sends a request, so it has
        // nothing to report.
        report_failure();
    }
}

}  // namespace sonorix::e2e
