// A group call whose media are end-to-end encrypted under the key the participants agree on
// through the conference's block chain. It never starts from nothing: it takes over the private
// call of the same chat (its stream manager), owns one end-to-end session, gives it to its group
// connections as their frame encryptor, and relays the session's blocks, subchain requests and
// emoji fingerprints to the core. A session that cannot go on (a block that does not extend its
// chain, one after which this participant has no key) ends the call: it reports FAILED for its
// main connection, after which the core removes it.
//
//   auto call = std::make_shared<ConferenceCall>(updateThread);   // always shared
//   call->migrate(privateCall);                                    // then stop privateCall
//   auto join = call->init_conference(userId, lastBlock);          // payload, key, join block
//   call->on_outbound_block(...); call->on_subchain_request(...);  // listeners
//   call->connect(answer, false);                                  // polls both subchains
//   call->apply_blocks(0, offset, blocks, true);                   // the host's answers
//   call->stop();                                                  // session released last
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "e2e/subchain_request.hpp"
#include "instances/e2e_interface.hpp"
#include "instances/group_call.hpp"
#include "p2p/conference_join_params.hpp"

namespace sonorix::e2e {
class Session;
}

namespace sonorix::instances {

class P2PCall;

class ConferenceCall final : public GroupCall, public E2EInterface {
public:
    using GroupCall::GroupCall;
    ~ConferenceCall() override;

    // Takes the private call's stream manager (replacing this call's own), lets camera and
    // screen be captured together again and drops the tracks of the private connection; the
    // private call's stop then does not tell the peer the call ended, as the peer is moving to
    // the conference too. Throws ConnectionError "Call already stopped" when the private call
    // has no stream manager left.
    void migrate(P2PCall& call);
    // Makes the session and the main connection. The session only replaces an earlier one once
    // the connection is made: a refused second call ("Connection already made") leaves the
    // connection's encryptor alive. The last block is the caller's to check first
    // (e2e::Session::check_last_block); a join block that still cannot be built throws
    // ConnectionError.
    p2p::ConferenceJoinParams init_conference(int64_t userId,
                                              const std::optional<bytes::binary>& lastBlock);
    // The screen-sharing connection encrypts with the same session.
    std::string init_presentation() override;
    // After each successful connect, polls the main chain and then the broadcasts.
    void connect(const std::string& params, bool isPresentation) override;

    // Forwarded to the session; before init_conference they throw ConnectionError
    // "Conference not initialized". A main-chain item that is no block, an item of either
    // subchain larger than any can be, and a push the session cannot hold back any more are
    // refused with InvalidParams before any item is taken. Items taken that the session cannot
    // go on from end the call through its FAILED event, not through these.
    void apply_blocks(int32_t subchain, int32_t offset, const std::vector<bytes::binary>& blocks,
                      bool direct) const;
    void finish_subchain_request(int32_t subchain) const;
    void update_audio_ssrc_mappings(const std::vector<wrtc::models::SsrcMapping>& mappings) const;

    // Listeners; each replaces the previous one and may be set before or after init_conference.
    // The session's three run on its threads with its polling lock held: they hand their
    // arguments on and must not call back into apply_blocks or finish_subchain_request.
    void on_outbound_block(const std::function<void(const bytes::binary&)>& callback);
    void on_subchain_request(const std::function<void(e2e::SubchainRequest)>& callback);
    void on_update_emojis(const std::function<void(std::string)>& callback) override;
    void on_request_participants(const std::function<void()>& callback);
    // Empty before init_conference.
    std::string get_fingerprint_emojis() const override;

    // The group call's stop (connections closed), then the session is released.
    void stop() override;
    Type type() const override { return Type::CONFERENCE; }

    std::shared_ptr<e2e::Session> session() const;

private:
    std::shared_ptr<e2e::Session> require_session() const;

    mutable std::mutex sessionMutex;
    std::shared_ptr<e2e::Session> currentSession;

    // The session's events pass through these, so that stop silences them at once and a
    // listener set before the session exists is not lost.
    wrtc::utils::synchronized_callback<void(const bytes::binary&)> outboundBlockCallback;
    wrtc::utils::synchronized_callback<void(e2e::SubchainRequest)> subchainRequestCallback;
    wrtc::utils::synchronized_callback<void(std::string)> updateEmojisCallback;
    wrtc::utils::synchronized_callback<void()> requestParticipantsCallback;
};

}  // namespace sonorix::instances
