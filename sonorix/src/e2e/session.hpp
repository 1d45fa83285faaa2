// One conference participant's end-to-end state: its signing key, its copy of the group chain,
// the epoch keys that encrypt media and the emoji verification. The host relays two subchains
// (main-chain blocks and verification broadcasts): the session asks for items, applies them in
// order, holds back those that arrive early and re-polls on timers posted to the update thread.
//
//   auto session = std::make_shared<Session>(update_thread, user_id);
//   session->on_subchain_request([](SubchainRequest r) { /* ask the host */ });
//   session->on_outbound_block([](Bytes message) { /* publish on subchain 1 */ });
//   Bytes join = session->make_join_block();          // publish on subchain 0
//   session->short_poll(0); session->short_poll(1);
//   session->apply_blocks(0, offset, blocks, true);   // the host's answer
//   session->finish_subchain_request(0);
//
// Nothing throws: failures set a sticky failed state after which frames are no longer
// encrypted or decrypted, and the failure callback is told why, once. What can never be applied
// (a main-chain item that is no block) is for the caller to refuse first with check_block, and a
// last block no join can be built on with check_last_block. Locks: the polling lock (subchain
// state, last block) is taken before the session mutex (chain, keys, verification, emoji text);
// callbacks run without the session mutex but with the polling lock held, so they must not call
// back into the session.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <wrtc/crypto/key25519.hpp>
#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "e2e/client_blockchain.hpp"
#include "e2e/session_encryption.hpp"
#include "e2e/session_verification.hpp"
#include "e2e/subchain_request.hpp"
#include "kit/base/time_delta.h"

namespace sonorix::e2e {

struct SubChainState {
    std::int32_t poll_generation = 0;
    std::int32_t waiting_generation = 0;
    bool waiting = false;
    std::map<std::int32_t, tl::Bytes> pending;
    bool in_flight = false;
    std::int32_t next_offset = 0;
};

class Session final : public wrtc::interfaces::media::E2EEncryptor,
                      public std::enable_shared_from_this<Session> {
public:
    using ByteSpan = std::span<const std::uint8_t>;

    static constexpr std::int32_t kMainChain = 0;
    static constexpr std::int32_t kBroadcasts = 1;
    static constexpr std::int32_t kRequestLimit = 50;
    static constexpr webrtc::TimeDelta kShortPollDelay = webrtc::TimeDelta::Seconds(5);
    static constexpr webrtc::TimeDelta kWaitingDelay = webrtc::TimeDelta::Seconds(1);
    // Pushed items further ahead than this are not held back; polling fetches them in turn.
    static constexpr std::int32_t kMaxPendingAhead = 1000;
    // What one subchain holds back at most while its items wait for their turn. A real chain has
    // a few waiting, each of a few kilobytes; a push past either bound is refused whole.
    static constexpr std::size_t kMaxPendingItems = 1000;
    static constexpr std::size_t kMaxPendingBytes = std::size_t{16} << 20;
    // No item is larger: a block naming several thousand participants with their keys fits.
    static constexpr std::size_t kMaxItemSize = std::size_t{1} << 20;

    // `update_thread` runs the timers and must outlive the session.
    Session(const wrtc::utils::SafeThread& update_thread, std::int64_t user_id);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Items [offset - blocks.size(), offset) of a subchain in the service's form; `short_poll`
    // is true for the answer to this session's own request, false for a pushed update. A push
    // that would hold back more than the bounds above is refused whole: the reason comes back
    // and nothing changes.
    std::optional<std::string> apply_blocks(std::int32_t subchain, std::int32_t offset,
                                            const std::vector<tl::Bytes>& blocks, bool short_poll);
    void finish_subchain_request(std::int32_t subchain);
    void short_poll(std::int32_t subchain);

    // The newest known block in the service's form, from which the join block is built.
    void set_last_block(tl::Bytes block);
    // A block in local form that adds this participant; empty once failed.
    tl::Bytes make_join_block();
    tl::Bytes public_key() const;
    std::string get_fingerprint_emojis() const;

    void on_outbound_block(std::function<void(tl::Bytes)> callback);
    void on_subchain_request(std::function<void(SubchainRequest)> callback);
    void on_update_emoji_hash(std::function<void(std::string)> callback);
    // Told why the session failed, once, on the thread of the step that failed.
    void on_failure(std::function<void(std::string)> callback);

    std::vector<std::uint8_t> encrypt(const std::vector<std::uint8_t>& frame,
                                      size_t unencryptedPrefixSize) override;
    std::vector<std::uint8_t> decrypt(std::int64_t senderUserId,
                                      const std::vector<std::uint8_t>& frame) override;

    bool failed() const { return failed_; }
    // Why the session failed; empty while it has not.
    std::string failure() const;
    // A copy of one subchain's polling state, for diagnostics.
    SubChainState subchain_state(std::int32_t subchain) const;

    // The service stores objects with their constructor id plus one; objects already in local
    // form are refused.
    static std::optional<tl::Bytes> from_server_to_local(ByteSpan data);
    static bool is_good_magic(std::uint32_t magic);
    // Why an item of either subchain can never be applied: it is larger than any can be.
    static std::optional<std::string> check_item(ByteSpan item);
    // Why an item of the main chain in the service's form can never be applied, whatever the
    // chain: as check_item, it is not in that form, or it is no block. Nullopt for a block.
    static std::optional<std::string> check_block(ByteSpan item);
    // Why a last block in the service's form cannot be built on: as check_block, or it cannot
    // anchor a chain. Nullopt when a join block can start from it.
    static std::optional<std::string> check_last_block(ByteSpan block);

private:
    // Polling (polling lock held).
    void apply(std::int32_t subchain, ByteSpan item);
    void check_waiting_blocks(std::int32_t subchain, bool may_request);
    void request(std::int32_t subchain);
    void schedule_short_poll(std::int32_t subchain);
    void schedule_waiting(std::int32_t subchain);
    void cancel_short_poll(std::int32_t subchain);
    void cancel_waiting(std::int32_t subchain);
    std::optional<std::string> apply_blocks_locked(std::int32_t subchain, std::int32_t offset,
                                                   const std::vector<tl::Bytes>& blocks,
                                                   bool short_poll);
    void on_poll_timer(std::int32_t subchain, std::int32_t generation);
    void on_waiting_timer(std::int32_t subchain, std::int32_t generation);
    bool has_chain() const;

    // Chain steps (each takes the session mutex).
    bool apply_block(ByteSpan item);
    bool init_blockchain(ByteSpan item);

    // Keys and outbound data (session mutex held by the caller).
    bool update_group_shared_key();
    std::optional<tl::Bytes> decrypt_shared_key() const;
    // Outbound data (take the session mutex only around their reads and writes).
    void refresh_from_call();
    void update_emojis(const std::optional<tl::Bytes>& emoji_hash);
    void check_for_outbound_messages();

    static std::vector<chain::Change> make_changes_for_new_state(
        const chain::GroupState& group_state);
    static std::optional<tl::Bytes> create_zero_block(const openssl::Key25519& key,
                                                      const chain::GroupState& group_state);
    static std::optional<tl::Bytes> create_self_add_block(const openssl::Key25519& key,
                                                          ByteSpan block,
                                                          const chain::GroupParticipant& self);

    // Marks the session failed; the first reason stays.
    void fail(const char* reason);
    // After a step that may have failed, with the polling lock held and the session mutex not:
    // tells the failure callback, the first time only.
    void report_failure();

    mutable std::mutex mutex_;
    std::atomic<bool> failed_{false};
    const openssl::Key25519 own_key_;
    const wrtc::utils::SafeThread& update_thread_;
    std::optional<tl::Bytes> last_block_;
    std::string emoji_text_;
    std::int32_t last_block_offset_ = 0;
    std::array<SubChainState, 2> subchains_;
    std::optional<chain::ClientBlockchain> chain_;
    std::unique_ptr<SessionEncryption> encryption_;
    std::unique_ptr<SessionVerification> verification_;
    wrtc::utils::synchronized_callback<void(tl::Bytes)> outbound_block_callback_;
    wrtc::utils::synchronized_callback<void(std::string)> emoji_callback_;
    wrtc::utils::synchronized_callback<void(SubchainRequest)> subchain_request_callback_;
    wrtc::utils::synchronized_callback<void(std::string)> failure_callback_;
    // Guards the failure's reason and whether it was reported; taken last of all.
    mutable std::mutex failure_mutex_;
    std::string failure_;
    bool failure_reported_ = false;
    // Taken before `mutex_`, never after it.
    mutable std::mutex polling_mutex_;
};

}  // namespace sonorix::e2e
