// What the session tests need around a session: a fake clock and an update thread to run its
// timers, a recorder for its callbacks, and an authority that writes key-carrying chain blocks
// the way any participant's client would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/hash.hpp>
#include <wrtc/crypto/key25519.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "e2e/client_blockchain.hpp"
#include "e2e/message_encryption.hpp"
#include "e2e/session.hpp"
#include "e2e/session_encryption.hpp"
#include "group_key_util.hpp"
#include "kit/base/fake_clock.h"

namespace sonorix::testing {

using e2e::Session;
using e2e::SubchainRequest;
using tl::Bytes;

// The service's form of a local object: its first word plus one.
inline Bytes to_server(Bytes local) {
    std::uint32_t word = static_cast<std::uint32_t>(local[0]) | local[1] << 8 | local[2] << 16 |
                         static_cast<std::uint32_t>(local[3]) << 24;
    ++word;
    for (int i = 0; i < 4; ++i) local[static_cast<std::size_t>(i)] = (word >> (8 * i)) & 0xFF;
    return local;
}

inline tl::Int256 to_int256(const Bytes& bytes) {
    tl::Int256 out{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

// The kit clock stands still and the update thread runs only what the test lets fall due.
class ClockAndThread {
public:
    ClockAndThread() : thread_(wrtc::utils::SafeThread::Create()) {
        clock_.AdvanceTime(webrtc::TimeDelta::Seconds(1000));
        thread_->Start();
    }
    ~ClockAndThread() { thread_->Stop(); }

    const wrtc::utils::SafeThread& thread() const { return *thread_; }
    // Moves the clock and returns once every timer that fell due has run.
    void advance(webrtc::TimeDelta delta) {
        clock_.AdvanceTime(delta);
        thread_->BlockingCall([] {});
    }

private:
    webrtc::ScopedFakeClock clock_;
    std::unique_ptr<wrtc::utils::SafeThread> thread_;
};

// Records what a session hands out through its three callbacks (timers call them on the update
// thread, the test reads them on its own).
class Recorder {
public:
    void attach(Session& session) {
        session.on_subchain_request([this](SubchainRequest r) {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
        });
        session.on_outbound_block([this](Bytes message) {
            std::lock_guard lock(mutex_);
            outbound_.push_back(std::move(message));
        });
        session.on_update_emoji_hash([this](std::string text) {
            std::lock_guard lock(mutex_);
            emojis_.push_back(std::move(text));
        });
        session.on_failure([this](std::string reason) {
            std::lock_guard lock(mutex_);
            failures_.push_back(std::move(reason));
        });
    }
    std::vector<SubchainRequest> take_requests() {
        std::lock_guard lock(mutex_);
        return std::exchange(requests_, {});
    }
    std::vector<Bytes> take_outbound() {
        std::lock_guard lock(mutex_);
        return std::exchange(outbound_, {});
    }
    std::vector<std::string> emojis() {
        std::lock_guard lock(mutex_);
        return emojis_;
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::vector<SubchainRequest> requests_;
    std::vector<Bytes> outbound_;
    std::vector<std::string> emojis_;
    std::vector<std::string> failures_;
};

// A participant played by the test: writes blocks that give the group a fresh key, encrypted to
// every participant's public key, and keeps each raw key to check what sessions derive.
class Authority {
public:
    static constexpr std::int64_t kUserId = 1000;

    e2e::chain::GroupParticipant self(std::int32_t version = 0) const {
        return {kUserId, key_.public_key_bytes(), true, true, version};
    }

    // The next block (local form) for a group of these participants.
    // `garbled`: a participant whose header is wrapped under a secret it does not share.
    Bytes add_block(const e2e::chain::GroupState& group, std::int64_t garbled = -1) {
        Bytes raw_key;
        const e2e::chain::SharedKey shared = make_group_key(group, raw_key, garbled);
        const auto block =
            chain_.build_block({e2e::chain::Change{e2e::chain::ChangeSetGroupState{group}},
                                e2e::chain::Change{e2e::chain::ChangeSetSharedKey{shared}}},
                               key_);
        EXPECT_TRUE(block.has_value());
        EXPECT_TRUE(chain_.try_apply_block(*block));
        blocks_.push_back(*block);
        raw_keys_.push_back(raw_key);
        hashes_.push_back(chain_.last_block_hash());
        groups_.push_back(group);
        return *block;
    }

    // The epoch key of block `height`: the raw key, or derived from it and the block's hash once
    // every participant is at version 1 or more.
    Bytes epoch_key(std::size_t height) const {
        const auto& group = groups_[height];
        const bool derived = std::all_of(group.participants.begin(), group.participants.end(),
                                         [](const auto& p) { return p.version > 0; });
        if (!derived) return raw_keys_[height];
        const auto mac = openssl::Hmac::sha512(raw_keys_[height], hashes_[height]);
        return Bytes(mac.begin(), mac.begin() + 32);
    }

    // The authority's own frame encryption, holding the epoch of block `height` under its
    // epoch key or under the key given.
    e2e::SessionEncryption reader(std::size_t height,
                                  std::optional<Bytes> key = std::nullopt) const {
        e2e::SessionEncryption out(kUserId, key_);
        EXPECT_TRUE(out.add_shared_key(static_cast<std::int32_t>(height), hashes_[height],
                                       key ? *key : epoch_key(height), groups_[height]));
        return out;
    }

    const Bytes& raw_key(std::size_t height) const { return raw_keys_[height]; }
    const std::vector<Bytes>& blocks() const { return blocks_; }
    const tl::Int256& hash(std::size_t height) const { return hashes_[height]; }

private:
    openssl::Key25519 key_ = openssl::Key25519::generate();
    e2e::chain::ClientBlockchain chain_ = e2e::chain::ClientBlockchain::create_empty();
    std::vector<Bytes> blocks_;
    std::vector<Bytes> raw_keys_;
    std::vector<tl::Int256> hashes_;
    std::vector<e2e::chain::GroupState> groups_;
};

}  // namespace sonorix::testing
