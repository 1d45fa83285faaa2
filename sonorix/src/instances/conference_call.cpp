/*
 * Binds one end-to-end session to the life of a group call. Setup runs in a fixed order: the
 * private call's stream manager is adopted, the session is built with its listeners, the base
 * class makes the main connection, and only then is the session stored and lent to that connection
 * as encryptor. Later operations fetch the session through a locked accessor that hands out shared
 * ownership, so a concurrent stop cannot destroy it under them. Teardown runs the other way, with
 * the session let go last.
 */
#include "instances/conference_call.hpp"

#include <utility>
#include <wrtc/interfaces/group_connection.hpp>

#include "e2e/session.hpp"
#include "exceptions/exceptions.hpp"
#include "instances/p2p_call.hpp"
#include "kit/base/logging.h"

namespace sonorix::instances {

using wrtc::interfaces::GroupConnection;

namespace {

// Prefix shared by the log line of a failing session and the exception for a join block that could
// not be made; the session's own reason is appended to it.
constexpr char kSessionFailed[] = "Conference session failed: ";

}  // namespace

ConferenceCall::~ConferenceCall() = default;

void ConferenceCall::migrate(P2PCall& call) {
    // Ownership leaves the private call here. A null result throws before hand_over, so this call
    // still has its own manager then.
    auto manager = call.release_stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }
    call.hand_over();
    manager->enable_video_simulcast(true);
    manager->detach();
    // The manager this call already had is closed before the adopted one takes its place, since
    // nothing here refers to it afterwards.
    if (const auto own = stream_manager()) {
        own->close();
    }
    set_stream_manager(std::move(manager));
}

p2p::ConferenceJoinParams ConferenceCall::init_conference(
    int64_t userId, const std::optional<bytes::binary>& lastBlock) {
    auto made = std::make_shared<e2e::Session>(updateThread, userId);
    // The session reports to whatever listeners the call has at that moment; a call that is
    // gone hears nothing.
    const std::weak_ptr<CallInterface> weak = weak_from_this();
    // The call owns the session and the session owns these listeners, so capturing a shared
    // pointer would form a cycle that keeps both alive; each event locks the weak one instead.
    made->on_outbound_block([weak](tl::Bytes block) {
        if (const auto call = std::static_pointer_cast<ConferenceCall>(weak.lock())) {
            call->outboundBlockCallback(block);
        }
    });
    made->on_subchain_request([weak](e2e::SubchainRequest request) {
        if (const auto call = std::static_pointer_cast<ConferenceCall>(weak.lock())) {
            call->subchainRequestCallback(request);
        }
    });
    made->on_update_emoji_hash([weak](std::string emojis) {
        if (const auto call = std::static_pointer_cast<ConferenceCall>(weak.lock())) {
            call->updateEmojisCallback(std::move(emojis));
        }
    });
    // Its media can no longer be read or sent: the call ends, as when its transport fails.
    made->on_failure([weak](const std::string& reason) {
        if (const auto call = std::static_pointer_cast<ConferenceCall>(weak.lock())) {
            RTC_LOG(LS_ERROR) << kSessionFailed << reason;
            call->connectionChangeCallback(
                ConnectionInfo(ConnectionInfo::State::FAILED, ConnectionInfo::Kind::NORMAL));
        }
    });

    std::string payload = init();
    const auto main = get_connection();
    auto* connection = safe<GroupConnection>(main);
    {
        std::lock_guard lock(sessionMutex);
        currentSession = made;
    }
    // The connection gets a raw pointer, so currentSession has to hold the session before this
    // line and for as long as the connection may use it.
    connection->set_e2e_encryptor(made.get());
    // Must come before make_join_block, which takes no arguments and can build only on what the
    // session already holds.
    if (lastBlock) {
        made->set_last_block(*lastBlock);
    }
    connection->on_request_participants([weak] {
        if (const auto call = std::static_pointer_cast<ConferenceCall>(weak.lock())) {
            call->requestParticipantsCallback();
        }
    });
    RTC_LOG(LS_INFO) << "Conference initialized";
    tl::Bytes block = made->make_join_block();
    // An empty block is how the session signals failure; failure() supplies the reason. The
    // connection is already set by now, so a repeated call is refused by init().
    if (block.empty()) {
        throw ConnectionError(std::string(kSessionFailed) + made->failure());
    }
    return {std::move(payload), made->public_key(), std::move(block)};
}

std::string ConferenceCall::init_presentation() {
    // The group call refuses before init_conference (no main connection in RTC mode), so the
    // session exists unless the call stopped meanwhile.
    std::string payload = GroupCall::init_presentation();
    const auto encryptor = require_session();
    // Null when the screen sharing was stopped after the base class set it up; the payload is
    // still returned.
    if (const auto screen = presentation()) {
        screen->set_e2e_encryptor(encryptor.get());
    }
    return payload;
}

void ConferenceCall::connect(const std::string& params, bool isPresentation) {
    // Throws when the answer is refused, so neither subchain is polled in that case.
    GroupCall::connect(params, isPresentation);
    const auto encryptor = require_session();
    encryptor->short_poll(e2e::Session::kMainChain);
    encryptor->short_poll(e2e::Session::kBroadcasts);
}

void ConferenceCall::apply_blocks(int32_t subchain, int32_t offset,
                                  const std::vector<bytes::binary>& blocks, bool direct) const {
    const auto current = require_session();
    for (size_t k = 0; k < blocks.size(); ++k) {
        // A set result is the reason for refusal. The whole batch is checked before the session
        // sees it: with three items and a bad second one, the error reads "Invalid block 1: ..."
        // and item 0 is not applied either.
        const auto why = subchain == e2e::Session::kMainChain ? e2e::Session::check_block(blocks[k])
                                                              : e2e::Session::check_item(blocks[k]);
        if (why) {
            const std::string message = "Invalid block " + std::to_string(k) + ": " + *why;
            RTC_LOG(LS_ERROR) << message;
            throw InvalidParams(message);
        }
    }
    if (const auto refused = current->apply_blocks(subchain, offset, blocks, direct)) {
        RTC_LOG(LS_ERROR) << *refused;
        throw InvalidParams(*refused);
    }
}

void ConferenceCall::finish_subchain_request(int32_t subchain) const {
    require_session()->finish_subchain_request(subchain);
}

void ConferenceCall::update_audio_ssrc_mappings(
    const std::vector<wrtc::models::SsrcMapping>& mappings) const {
    // Keeps the connection alive while the raw pointer obtained from it is in use.
    const auto main = get_connection();
    safe<GroupConnection>(main)->update_audio_ssrc_mappings(mappings);
}

void ConferenceCall::on_outbound_block(const std::function<void(const bytes::binary&)>& callback) {
    outboundBlockCallback = callback;
}

void ConferenceCall::on_subchain_request(
    const std::function<void(e2e::SubchainRequest)>& callback) {
    subchainRequestCallback = callback;
}

void ConferenceCall::on_update_emojis(const std::function<void(std::string)>& callback) {
    updateEmojisCallback = callback;
}

void ConferenceCall::on_request_participants(const std::function<void()>& callback) {
    requestParticipantsCallback = callback;
}

std::string ConferenceCall::get_fingerprint_emojis() const {
    // Also null once stop has released the session, so a stopped call yields an empty string
    // rather than an exception.
    const auto current = session();
    return current ? current->get_fingerprint_emojis() : std::string();
}

void ConferenceCall::stop() {
    outboundBlockCallback = nullptr;
    subchainRequestCallback = nullptr;
    updateEmojisCallback = nullptr;
    requestParticipantsCallback = nullptr;
    GroupCall::stop();
    // Only now: the closed connections no longer reach the encryptor they borrowed.
    std::lock_guard lock(sessionMutex);
    // Drops only this call's reference: an operation that fetched the session earlier keeps it
    // alive until it returns.
    currentSession.reset();
}

std::shared_ptr<e2e::Session> ConferenceCall::session() const {
    std::lock_guard lock(sessionMutex);
    return currentSession;
}

std::shared_ptr<e2e::Session> ConferenceCall::require_session() const {
    auto current = session();
    if (!current) {
        // The session is null both before init_conference and after stop; is_stopped() tells which
        // of the two to report.
        throw ConnectionError(is_stopped() ? "Call already stopped" : "Conference not initialized");
    }
    return current;
}

}  // namespace sonorix::instances
