// The service's side of a conference's chain, for tests: it keeps both subchains in the
// service's form, accepts a main-chain block only when it extends the chain it holds (so a
// tampered block or one signed by an outsider is refused), answers the participants' requests
// from what it holds (a participant is handed the main chain from its own join block on), and
// pushes every accepted item to every participant.
//
//   BlockRelay relay;
//   relay.attach(core);                                // takes over its block and request events
//   auto joined = core.init_conference(chatId, userId, relay.last_block());
//   relay.publish_join(core, chatId, joined.block);    // before the participant connects
//   core.connect(chatId, answer, false);               // the participant starts polling
//   relay.pump();                                      // answers what came in since
//
// Events arrive on each core's update thread and are only queued there; pump() handles them on
// the test's thread, so nothing re-enters a core from its own events.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "e2e/client_blockchain.hpp"
#include "e2e/subchain_request.hpp"
#include "sonorix.hpp"

namespace sonorix::testing {

class BlockRelay {
public:
    using Bytes = Sonorix::Bytes;

    // The service's form of a local object: its first word plus one; and back.
    static Bytes to_server(Bytes local) { return shifted(std::move(local), 1); }
    static Bytes to_local(Bytes server) { return shifted(std::move(server), -1); }

    // Routes the core's outbound broadcasts and subchain requests to this relay. The core's
    // handlers are replaced: one relay per core.
    void attach(Sonorix& core) {
        core.on_outbound_block([this, &core](int64_t chat, const Bytes& message) {
            std::lock_guard lock(mutex_);
            inbox_.push_back({&core, chat, std::nullopt, message});
            arrived_.notify_all();
        });
        core.on_subchain_request([this, &core](int64_t chat, e2e::SubchainRequest request) {
            std::lock_guard lock(mutex_);
            inbox_.push_back({&core, chat, request, {}});
            arrived_.notify_all();
        });
    }

    // The newest main-chain block, for a participant about to join.
    std::optional<Bytes> last_block() const {
        std::lock_guard lock(mutex_);
        if (items_[0].empty()) return std::nullopt;
        return items_[0].back();
    }

    // A participant's join block (local form, as init_conference gives it): accepted only when
    // it extends the chain; the participant is then one of those the relay pushes to.
    bool publish_join(Sonorix& core, int64_t chatId, const Bytes& block) {
        std::lock_guard lock(mutex_);
        const size_t first = items_[0].size();
        if (!accept_block(block)) return false;
        members_.erase(
            std::remove_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.core == &core && m.chatId == chatId; }),
            members_.end());
        members_.push_back({&core, chatId, first});
        push_last(0);
        return true;
    }

    // Any main-chain block (local form), as a participant would publish it.
    bool publish_block(const Bytes& block) {
        std::lock_guard lock(mutex_);
        if (!accept_block(block)) return false;
        push_last(0);
        return true;
    }

    // A verification message (local form) published on the broadcast subchain.
    void publish_broadcast(const Bytes& message) {
        std::lock_guard lock(mutex_);
        items_[1].push_back(to_server(message));
        push_last(1);
    }

    // Everything held on a subchain, in the service's form.
    std::vector<Bytes> items(int32_t subchain) const {
        std::lock_guard lock(mutex_);
        return items_.at(static_cast<size_t>(subchain));
    }

    // The participant is no longer pushed to nor answered.
    void leave(const Sonorix& core, int64_t chatId) {
        std::lock_guard lock(mutex_);
        members_.erase(
            std::remove_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.core == &core && m.chatId == chatId; }),
            members_.end());
    }

    // Handles what came in; true when there was anything.
    bool pump() {
        std::vector<Event> events;
        {
            std::lock_guard lock(mutex_);
            events.swap(inbox_);
        }
        std::lock_guard lock(mutex_);
        for (const Event& event : events) {
            const Member* member = find(*event.core, event.chatId);
            if (member == nullptr) continue;
            if (event.request) {
                answer(*member, *event.request);
            } else {
                items_[1].push_back(to_server(event.message));
                push_last(1);
            }
        }
        return !events.empty();
    }

    size_t blocks() const {
        std::lock_guard lock(mutex_);
        return items_[0].size();
    }

    // The hash of each accepted main-chain block: what names the epochs of the media keys.
    std::vector<tl::Int256> block_hashes() const {
        std::lock_guard lock(mutex_);
        return hashes_;
    }

    // Whether anything came in, waited for up to `limit` (for relaying in real time).
    bool wait_for_events(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return !inbox_.empty(); });
    }

private:
    static Bytes shifted(Bytes object, int32_t by) {
        if (object.size() < 4) return object;
        uint32_t word = static_cast<uint32_t>(object[0]) | object[1] << 8 | object[2] << 16 |
                        static_cast<uint32_t>(object[3]) << 24;
        word += static_cast<uint32_t>(by);
        for (size_t i = 0; i < 4; ++i) object[i] = static_cast<uint8_t>(word >> (8 * i));
        return object;
    }

    struct Member {
        Sonorix* core;
        int64_t chatId;
        // The service hands a participant the chain from its own join block on.
        size_t firstBlock;
    };
    struct Event {
        Sonorix* core;
        int64_t chatId;
        std::optional<e2e::SubchainRequest> request;
        Bytes message;
    };

    // Mutex held.
    bool accept_block(const Bytes& local) {
        if (chain_) {
            if (!chain_->try_apply_block(local)) return false;
        } else {
            auto made = e2e::chain::ClientBlockchain::create_from_block(local);
            if (!made) return false;
            chain_ = std::move(*made);
        }
        items_[0].push_back(to_server(local));
        hashes_.push_back(chain_->last_block_hash());
        return true;
    }

    const Member* find(const Sonorix& core, int64_t chatId) const {
        for (const Member& member : members_) {
            if (member.core == &core && member.chatId == chatId) return &member;
        }
        return nullptr;
    }

    // Mutex held: the subchain's newest item to every participant.
    void push_last(int32_t subchain) {
        const auto& items = items_[static_cast<size_t>(subchain)];
        const auto offset = static_cast<int32_t>(items.size());
        for (const Member& member : members_) {
            member.core->apply_blocks(member.chatId, subchain, offset, {items.back()}, false);
        }
    }

    // Mutex held.
    void answer(const Member& member, const e2e::SubchainRequest& request) {
        if (request.subchain != 0 && request.subchain != 1) return;
        const auto& items = items_[static_cast<size_t>(request.subchain)];
        size_t from = static_cast<size_t>(std::max(request.height, 0));
        if (request.subchain == 0) from = std::max(from, member.firstBlock);
        const size_t end =
            std::min(items.size(), from + static_cast<size_t>(std::max(request.limit, 0)));
        from = std::min(from, end);
        const std::vector<Bytes> answer(items.begin() + static_cast<std::ptrdiff_t>(from),
                                        items.begin() + static_cast<std::ptrdiff_t>(end));
        member.core->apply_blocks(member.chatId, request.subchain, static_cast<int32_t>(end),
                                  answer, true);
        member.core->finish_subchain_request(member.chatId, request.subchain);
    }

    mutable std::mutex mutex_;
    std::array<std::vector<Bytes>, 2> items_;
    std::optional<e2e::chain::ClientBlockchain> chain_;
    std::vector<tl::Int256> hashes_;
    std::vector<Member> members_;
    std::condition_variable arrived_;
    std::vector<Event> inbox_;
};

}  // namespace sonorix::testing
