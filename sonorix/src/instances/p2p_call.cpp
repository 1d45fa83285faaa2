/*
 * Carries one private call from key agreement to exchanged signaling, with the key state, the
 * connection and the signaling channel each under a lock of its own. A key comes either from
 * init_exchange followed by exchange_keys or from skip_exchange, and connect refuses to run
 * without one. Connect then makes the connection, stores the channel, wires the callbacks, opens
 * the connection, attaches the tracks and finally replays packets that came early. Packets from
 * the peer go through the channel, and the messages it yields are posted to the signaling thread,
 * where process_message picks the handler. Replies leave through send_message, except media state,
 * which travels over the data channel. Stop may land at any point, so connect checks for it both
 * before opening and before attaching.
 */
#include "instances/p2p_call.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <wrtc/crypto/hash.hpp>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "kit/p2p/ice_candidate.h"
#include "signaling/crypto/auth_key.hpp"
#include "signaling/crypto/encryption_key.hpp"
#include "signaling/crypto/mod_exp_first.hpp"
#include "signaling/messages/candidates_message.hpp"
#include "signaling/messages/initial_setup_message.hpp"
#include "signaling/messages/media_state_message.hpp"
#include "signaling/messages/message.hpp"
#include "signaling/messages/negotiate_channels_message.hpp"
#include "utils/emoji_fingerprint.hpp"

namespace sonorix::instances {
namespace {

using signaling::messages::CandidatesMessage;
using signaling::messages::InitialSetupMessage;
using signaling::messages::MediaStateMessage;
using signaling::messages::Message;
using signaling::messages::NegotiateChannelsMessage;
using wrtc::interfaces::PrivateCallLink;
using Device = media::StreamManager::Device;
using Mode = media::StreamManager::Mode;

// Every refusal of the call's operations is logged before it is thrown.
template <typename Error>
[[noreturn]] void refuse(const std::string& message) {
    RTC_LOG(LS_ERROR) << message;
    throw Error(message);
}

// A signaling message as text for the log, without the ICE password the encrypted channel exists
// to hide.
std::string loggable(const bytes::binary& data) {
    // Data that does not parse as JSON is described by its size alone: 12 unreadable bytes give
    // "<12 bytes>". The catch also keeps a logging problem from stopping the message being sent or
    // handled.
    try {
        auto value = wrtc::utils::json::parse(std::string(data.begin(), data.end()));
        if (value.is_object() && value.contains("pwd")) {
            value["pwd"] = "<hidden>";
        }
        return value.dump();
    } catch (const std::exception&) {
        return "<" + std::to_string(data.size()) + " bytes>";
    }
}

// A missing device wins over the paused flag: without a camera the result is Inactive even if
// paused is true. With one, paused gives Suspended and otherwise Active.
MediaStateMessage::VideoState video_state(bool hasDevice, bool paused) {
    if (!hasDevice) {
        return MediaStateMessage::VideoState::Inactive;
    }
    return paused ? MediaStateMessage::VideoState::Suspended
                  : MediaStateMessage::VideoState::Active;
}

// Serves offers and answers alike, since both travel as the same message. The exchange id is
// copied unchanged so that the two sides can match an answer to its offer.
NegotiateChannelsMessage negotiation_message(const PrivateCallLink::NegotiationContents& contents) {
    NegotiateChannelsMessage message;
    message.exchange_id = contents.exchangeId;
    message.contents = contents.contents;
    return message;
}

}  // namespace

P2PCall::P2PCall(wrtc::utils::SafeThread& updateThread, ConnectionMaker makeConnection)
    : CallInterface(updateThread), makeConnection(std::move(makeConnection)) {}

P2PCall::~P2PCall() = default;

void P2PCall::init() {
    RTC_LOG(LS_INFO) << "Initializing P2P call";
    // The manager is gone once the call has stopped, so it is fetched once and held in a local for
    // all the settings below.
    const auto manager = stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }
    manager->enable_video_simulcast(false);
    manager->set_stream_sources(Mode::CAPTURE, media::MediaDescription());
    manager->set_stream_sources(Mode::PLAYBACK, media::MediaDescription());
    RTC_LOG(LS_INFO) << "AVStream settings applied";
}

// Key exchange.

bytes::binary P2PCall::init_exchange(const p2p::DhConfig& config,
                                     const std::optional<bytes::binary>& hash) {
    // A set ownPublicValue is what marks the exchange as started. It is assigned after the modexp
    // has succeeded, so a refused attempt leaves no state behind and init_exchange can be called
    // again.
    std::lock_guard lock(keyMutex);
    if (ownPublicValue) {
        refuse<ConnectionError>("Exchange already initialized");
    }
    const signaling::crypto::ModExpFirst first(config.g, config.p, config.random);
    if (first.public_value.empty()) {
        refuse<CryptoError>("Invalid modexp");
    }
    secretExponent = first.secret;
    prime = config.p;
    // Storing the hash is also what makes this side the callee: outgoing_locked and exchange_keys
    // read the role from whether gAHash is set. On the caller it must stay empty.
    if (hash) {
        gAHash = *hash;
    }
    ownPublicValue = first.public_value;
    RTC_LOG(LS_INFO) << "P2P call initialized";
    // The caller hands out just the digest of g_a here; g_a itself leaves later, in the result of
    // exchange_keys. This binds the caller to a value picked before it has seen the callee's g_b.
    return hash ? *ownPublicValue : openssl::Sha256::digest(*ownPublicValue);
}

p2p::AuthParams P2PCall::exchange_keys(const bytes::binary& gAOrB, int64_t fingerprint) {
    // Copied out of the locked block so that the listener runs without keyMutex. The mutex is not
    // recursive, and a listener calling get_fingerprint_emojis or type would otherwise block on it
    // forever.
    std::string fingerprintEmojis;
    p2p::AuthParams result;
    {
        std::lock_guard lock(keyMutex);
        if (get_connection()) {
            refuse<ConnectionError>("Connection already made");
        }
        if (!ownPublicValue) {
            refuse<ConnectionNotFound>("Connection not initialized");
        }
        if (authKey) {
            refuse<ConnectionError>("Key already exchanged");
        }
        // The role decides the checks: the callee holds a hash to compare g_a with and expects the
        // peer's fingerprint, while the caller has neither check to make and may pass 0.
        const bool callee = gAHash.has_value();
        if (callee) {
            // Zero stands for "no fingerprint given", so it is refused before any key is computed.
            if (fingerprint == 0) {
                refuse<InvalidParams>("Fingerprint not found");
            }
            // Compared before the key is derived, so a g_a other than the one announced by its
            // hash never enters the computation.
            if (openssl::Sha256::digest(gAOrB) != *gAHash) {
                refuse<CryptoError>("Hash mismatch");
            }
        }
        const bytes::secret_binary key =
            signaling::crypto::AuthKey::create_auth_key(gAOrB, secretExponent, prime);
        if (key.empty()) {
            refuse<CryptoError>("Could not create auth key");
        }
        // The derived key has a length decided at run time, while the fingerprint and the
        // signaling cipher work on a fixed array of kKeySize bytes. The padded form is therefore
        // the one that is fingerprinted and stored.
        bytes::secret_array<kKeySize> padded{};
        signaling::crypto::AuthKey::fill_data(padded, key);
        const int64_t computed = signaling::crypto::AuthKey::fingerprint(padded);
        if (callee && computed != fingerprint) {
            refuse<CryptoError>("Fingerprint mismatch");
        }
        // Set after the last check that can refuse. A mismatch above leaves authKey empty, so
        // exchange_keys can be called again with another value; once it is set, a further call is
        // refused with "Key already exchanged".
        authKey = padded;
        RTC_LOG(LS_INFO) << "Key exchanged, fingerprint: " << computed;

        // Both sides hash the key followed by the caller's g_a, so both show the same emoji.
        const bytes::binary& gA = callee ? gAOrB : *ownPublicValue;
        const auto digest =
            openssl::Sha256::concat({key.data(), key.size()}, {gA.data(), gA.size()});
        emojis = utils::EmojiFingerprint::from_hash(digest);
        fingerprintEmojis = emojis;
        // The caller's peer needs both parts: g_a, to check against the hash it got earlier, and
        // the fingerprint, to compare with its own.
        result = {computed, *ownPublicValue};
    }
    emojiCallback(std::move(fingerprintEmojis));
    return result;
}

// Looks at suppliedKey alone, not at authKey, so a key may be supplied even after an exchange has
// begun or finished; connect and outgoing_locked then both prefer it. It has to come before
// connect, which copies the key.
void P2PCall::skip_exchange(const bytes::binary& key, bool isOutgoing) {
    std::lock_guard lock(keyMutex);
    if (get_connection()) {
        refuse<ConnectionError>("Connection already made");
    }
    if (!suppliedKey.empty()) {
        refuse<ConnectionError>("Key already exchanged");
    }
    // The signaling key is exactly this long; anything else is not a key of this exchange.
    if (key.size() != kKeySize) {
        refuse<InvalidParams>("Invalid key size");
    }
    // The size check above ensures this is not empty, and a non-empty suppliedKey is how the other
    // methods tell that a key was supplied.
    suppliedKey.assign(key.begin(), key.end());
    suppliedDirection = isOutgoing;
    RTC_LOG(LS_VERBOSE) << "Exchange skipped";
}

// Expects keyMutex to be held already. The order of the tests must match the order in which
// connect picks its key, or the key and the direction could come from different sources. Example:
// after init_exchange with a hash the result is false, but a following skip_exchange(key, true)
// turns it into true.
std::optional<bool> P2PCall::outgoing_locked() const {
    if (!suppliedKey.empty()) {
        return suppliedDirection;
    }
    if (ownPublicValue) {
        return !gAHash.has_value();
    }
    return std::nullopt;
}

std::optional<bool> P2PCall::outgoing() const {
    std::lock_guard lock(keyMutex);
    return outgoing_locked();
}

CallInterface::Type P2PCall::type() const {
    std::lock_guard lock(keyMutex);
    const auto direction = outgoing_locked();
    // Before any key material exists the direction is unknown, and the call reports the neutral
    // P2P type rather than guessing a side.
    if (!direction) {
        return Type::P2P;
    }
    return *direction ? Type::OUTGOING : Type::INCOMING;
}

void P2PCall::on_update_emojis(const std::function<void(std::string)>& callback) {
    emojiCallback = callback;
}

std::string P2PCall::get_fingerprint_emojis() const {
    std::lock_guard lock(keyMutex);
    return emojis;
}

// Connection.

void P2PCall::connect(const std::vector<p2p::RTCServer>& servers,
                      const std::vector<std::string>& versions, bool p2pAllowed,
                      const std::optional<std::string>& customParameters) {
    std::lock_guard connecting(connectMutex);
    RTC_LOG(LS_INFO) << "Connecting to P2P call, p2pAllowed: " << (p2pAllowed ? "true" : "false");
    if (get_connection()) {
        refuse<ConnectionError>("Connection already made");
    }
    // Shared because the EncryptionKey given to the channel takes this pointer; the copy also
    // frees the channel from keyMutex and from the call's own fields.
    auto key = std::make_shared<signaling::crypto::EncryptionKey::Bytes>();
    bool isOutgoing = false;
    {
        std::lock_guard lock(keyMutex);
        if (!suppliedKey.empty()) {
            std::copy(suppliedKey.begin(), suppliedKey.end(), key->begin());
        } else if (ownPublicValue && authKey) {
            *key = *authKey;
        } else {
            refuse<ConnectionNotFound>("Connection not initialized");
        }
        // One of the two key sources was found above, and either gives a direction, so the
        // fallback to false is not reached.
        isOutgoing = outgoing_locked().value_or(false);
    }
    // Parsed before the connection is made: malformed parameters throw while the call still has no
    // connection, and connect can be repeated with corrected ones.
    const wrtc::utils::json custom =
        customParameters ? wrtc::utils::json::parse(*customParameters) : wrtc::utils::json();
    const auto version = signaling::Signaling::match_version(versions);
    signalingVersion = version;
    auto converted = p2p::RTCServer::to_rtc_servers(servers);
    const auto manager = stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }

    auto connection = makeConnection(std::move(converted), p2pAllowed, isOutgoing, custom);
    // Checked before set_connection, so a connection that link() could not use is never stored as
    // the call's own.
    if (dynamic_cast<PrivateCallLink*>(connection.get()) == nullptr) {
        throw std::runtime_error("Invalid NetworkInterface type");
    }
    set_connection(connection);

    // The callbacks below are kept by the channel, the connection and the stream manager, which
    // the call itself holds. A strong reference in them would form a cycle and keep the call alive
    // for good. Getting the weak one needs a call owned by a shared_ptr.
    const std::weak_ptr<P2PCall> weak = std::static_pointer_cast<P2PCall>(shared_from_this());
    // The callbacks capture this as a raw pointer, so the thread has to outlive them.
    wrtc::utils::SafeThread* signalingThread = &connection->signaling_thread();
    auto channel = signaling::Signaling::create(
        version, connection->network_thread(), connection->signaling_thread(),
        connection->environment(), signaling::crypto::EncryptionKey(key, isOutgoing),
        [weak](const bytes::binary& packet) {
            if (const auto self = weak.lock()) {
                self->signalingDataCallback(packet);
            }
        },
        [weak, signalingThread](const std::vector<bytes::binary>& messages) {
            // The whole batch goes into one task, which keeps its messages in order. Posting also
            // moves the work to the thread that owns pendingIceCandidates, whichever thread the
            // channel reports on.
            signalingThread->PostTask([weak, messages] {
                for (const auto& message : messages) {
                    // Locked anew for each message, so the rest of a batch is skipped once the
                    // call has been released.
                    const auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    self->process_signaling_data(message);
                }
            });
        });
    {
        std::lock_guard lock(signalingMutex);
        signaling = channel;
    }
    // A stop that ran while the connection was being made found nothing to close: it marks the
    // call stopped before it takes anything, so whatever it missed is still stored here.
    if (is_stopped()) {
        abandon(connection);
        throw ConnectionError("Call already stopped");
    }

    connection->on_ice_candidate([weak](const wrtc::models::IceCandidate& candidate) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        CandidatesMessage message;
        // Candidates are sent one per message as they are found, instead of waiting for gathering
        // to end.
        message.candidates.push_back({candidate.sdp, candidate.mid, candidate.mLine});
        self->send_message("Sending candidate: ", message.serialize());
    });
    connection->on_data_channel_opened([weak] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // Changes made before the channel opened were dropped by send_media_state, so the current
        // state is sent now to bring the peer up to date.
        if (const auto current = self->stream_manager()) {
            self->send_media_state(current->get_state());
        }
        RTC_LOG(LS_VERBOSE) << "Data channel opened";
    });
    connection->on_data_channel_message([weak, signalingThread](const bytes::binary& data) {
        // Messages of the data channel join the same path as those of the signaling channel, on
        // the same thread, so the handlers need no lock between the two sources.
        signalingThread->PostTask([weak, data] {
            if (const auto self = weak.lock()) {
                self->process_signaling_data(data);
            }
        });
    });

    // Opening starts gathering, and a relay reached over TCP may have its candidate before this
    // thread gets any further: everything the connection reports must be wired up by then.
    // A stop landing from here on closes the connection, which then opens nothing.
    connection->open();
    {
        // After a stop, or once a conference call has taken the stream manager over, nothing
        // may be attached: not to the closed connection, nor to a manager no longer this call's.
        std::unique_lock attaching(attachMutex);
        if (is_stopped() || stream_manager() != manager) {
            // Released first because abandon closes the channel and the connection, and a close
            // may wait for another thread that could need attachMutex.
            attaching.unlock();
            abandon(connection);
            throw ConnectionError("Call already stopped");
        }
        manager->optimize_sources(connection.get());
        // Two modes times three devices: six tracks are attached, whether or not a source is set
        // for them yet.
        for (const Mode mode : {Mode::CAPTURE, Mode::PLAYBACK}) {
            for (const Device device : {Device::MICROPHONE, Device::CAMERA, Device::SCREEN}) {
                manager->add_track(mode, device, connection.get());
            }
        }
        manager->on_upgrade([weak](media::MediaState state) {
            if (const auto self = weak.lock()) {
                self->send_media_state(state);
            }
        });
    }
    // The caller speaks first. A callee sends nothing here and answers with its own setup from
    // apply_initial_setup, once the caller's has arrived.
    if (isOutgoing) {
        send_initial_setup();
        send_offer_if_needed();
    }
    set_connection_observer(connection, ConnectionInfo::Kind::NORMAL);
    // Left until last, so that a replayed setup or candidate meets a connection that is open and
    // has its tracks. Until this runs, send_signaling_data goes on queueing even though the
    // channel exists, which keeps late packets behind the early ones.
    flush_pending_packets();
}

void P2PCall::on_signaling_data(const std::function<void(const bytes::binary&)>& callback) {
    signalingDataCallback = callback;
}

// Incoming packets.

void P2PCall::send_signaling_data(const bytes::binary& packet) {
    // The presence of pendingIncomingData, not of the channel, selects the mode: while it is set
    // packets are queued, and once the flush or stop has reset it they go straight to the channel.
    std::lock_guard lock(mutex);
    if (pendingIncomingData) {
        // No signaling channel reads it: kept, it would only hold memory until connect.
        if (packet.size() > kMaxPendingPacketSize) {
            RTC_LOG(LS_WARNING) << "Signaling packet of " << packet.size()
                                << " bytes before connect is larger than any signaling packet, "
                                   "dropping it";
            return;
        }
        // Room is made before the new packet is added, so the count stays within the limit: with
        // 256 kept, the 257th pushes out the first.
        if (pendingIncomingData->size() >= kMaxPendingPackets) {
            RTC_LOG(LS_WARNING) << "Too many signaling packets before connect, dropping the oldest";
            pendingIncomingData->pop_front();
        }
        pendingIncomingData->push_back(packet);
        return;
    }
    const auto channel = signaling_channel();
    if (!channel) {
        throw ConnectionError("Connection not initialized");
    }
    channel->receive(packet);
}

void P2PCall::flush_pending_packets() {
    // Held through the whole replay, so a packet arriving meanwhile waits and is received after
    // the queued ones.
    std::lock_guard lock(mutex);
    if (!pendingIncomingData) {
        return;
    }
    RTC_LOG(LS_INFO) << "Flushing " << pendingIncomingData->size()
                     << " signaling packets received before connect";
    if (const auto channel = signaling_channel()) {
        for (const auto& packet : *pendingIncomingData) {
            channel->receive(packet);
        }
    }
    // Resetting the optional, rather than clearing the deque, is what ends queueing for the rest
    // of the call.
    pendingIncomingData.reset();
}

void P2PCall::abandon(const std::shared_ptr<NetworkInterface>& made) {
    std::shared_ptr<signaling::SignalingInterface> channel;
    {
        std::lock_guard lock(signalingMutex);
        // Moved out under the lock and closed outside it, as in stop. If stop has already taken
        // the channel, this finds null and does not close it a second time.
        channel = std::move(signaling);
    }
    if (channel) {
        channel->close();
    }
    // The connection is closed just when take_connection yields it, so with nothing returned there
    // is nothing left to do here.
    if (const auto taken = take_connection(made)) {
        taken->close();
    }
}

void P2PCall::hand_over() {
    // A connection that a connect still under way sets later is closed by that connect, which
    // finds the stream manager gone before the peer's setup is applied: it has no DTLS session
    // whose end the peer could hear of.
    const auto connection = get_connection();
    // Without a connection the cast gives null and the call does nothing.
    if (auto* made = dynamic_cast<PrivateCallLink*>(connection.get())) {
        made->hand_over();
    }
}

void P2PCall::stop() {
    // The listeners are detached before the teardown starts, so packets and emojis produced while
    // it runs no longer reach the script.
    signalingDataCallback = nullptr;
    emojiCallback = nullptr;
    CallInterface::stop();
    std::shared_ptr<signaling::SignalingInterface> channel;
    {
        std::lock_guard lock(mutex);
        // With the queue and the channel both gone, a later send_signaling_data throws instead of
        // storing packets nobody will read. The locks are taken in the same order as there, mutex
        // before signalingMutex; reversing it in one place could deadlock.
        pendingIncomingData.reset();
        std::lock_guard reference(signalingMutex);
        channel = std::move(signaling);
    }
    // Closing waits for the signaling thread, whose dispatcher may be about to copy the
    // reference: never under a lock it could need.
    if (channel) {
        channel->close();
    }
}

// Sending.

P2PCall::Link P2PCall::link() const {
    // The raw pointer in the result is valid as long as the shared_ptr beside it, so callers must
    // keep the Link, or finish with it within one expression as link().link->... does.
    auto connection = get_connection();
    if (!connection) {
        throw std::runtime_error("Null pointer exception");
    }
    auto* link = dynamic_cast<PrivateCallLink*>(connection.get());
    if (link == nullptr) {
        throw std::runtime_error("Invalid NetworkInterface type");
    }
    return {std::move(connection), link};
}

std::shared_ptr<signaling::SignalingInterface> P2PCall::signaling_channel() const {
    // Returns a copy of the reference, so the channel object outlives a stop that takes it while
    // the copy is in use.
    std::lock_guard lock(signalingMutex);
    return signaling;
}

void P2PCall::send_message(const char* prefix, const bytes::binary& message) {
    // Without a channel the message is dropped silently: callbacks may still fire after stop, and
    // that is no error.
    const auto channel = signaling_channel();
    if (!channel) {
        return;
    }
    RTC_LOG(LS_VERBOSE) << prefix << loggable(message);
    channel->send(message);
}

void P2PCall::send_initial_setup() {
    const std::weak_ptr<P2PCall> weak = std::static_pointer_cast<P2PCall>(shared_from_this());
    const bool caller = outgoing().value_or(false);
    // Takes two hops: the local ICE parameters and fingerprint are read on the network thread,
    // then the finished message is posted to the signaling thread for sending. The method returns
    // before anything is sent.
    link().connection->network_thread().PostTask([weak, caller] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // Nobody is left to catch an exception from a posted task. For instance, link() throws if
        // a stop removed the connection before the task ran.
        try {
            const auto current = self->link();
            InitialSetupMessage message;
            const auto parameters = current.link->local_ice_parameters();
            message.ufrag = parameters.ufrag;
            message.pwd = parameters.pwd;
            message.renomination = parameters.supportsRenomination;
            InitialSetupMessage::DtlsFingerprint fingerprint;
            if (const auto local = current.link->local_fingerprint()) {
                fingerprint.hash = local->algorithm;
                fingerprint.fingerprint = local->GetRfc4572Fingerprint();
            }
            // In DTLS terms the caller offers either role and the callee picks passive, so the
            // caller ends up starting the handshake. Two passive sides would wait for each other.
            fingerprint.setup = caller ? "actpass" : "passive";
            message.fingerprints.push_back(std::move(fingerprint));
            current.connection->signaling_thread().PostTask([weak, data = message.serialize()] {
                if (const auto call = weak.lock()) {
                    call->send_message("Sending initial setup: ", data);
                }
            });
        } catch (const std::exception& e) {
            RTC_LOG(LS_ERROR) << "Could not send the initial setup: " << e.what();
        }
    });
}

void P2PCall::send_offer_if_needed() {
    if (!signaling_channel()) {
        return;
    }
    // No pending offer means there is nothing to negotiate, and no message is sent.
    const auto offer = link().link->get_pending_offer();
    if (!offer) {
        return;
    }
    send_message("Sending offer: ", negotiation_message(*offer).serialize());
}

void P2PCall::send_media_state(const media::MediaState& state) {
    const auto connection = get_connection();
    const auto manager = stream_manager();
    // A state dropped here because the data channel is closed is not lost: the handler for its
    // opening sends the manager's current one.
    if (!connection || !manager || !connection->is_data_channel_open()) {
        return;
    }
    MediaStateMessage message;
    message.muted = state.muted;
    message.low_battery = false;
    message.video_state =
        video_state(manager->has_device(Mode::CAPTURE, Device::CAMERA), state.videoPaused);
    message.screencast_state =
        video_state(manager->has_device(Mode::CAPTURE, Device::SCREEN), state.presentationPaused);
    message.video_rotation = MediaStateMessage::VideoRotation::Rotation0;
    const bytes::binary data = message.serialize();
    RTC_LOG(LS_VERBOSE) << "Sending media state: " << std::string(data.begin(), data.end());
    // It tells the whole state: a newer one replaces any that has not left yet, so a peer that
    // takes none for a while is sent the latest, not every one in between.
    connection->send_data_channel_state(data);
}

// Receiving, on the connection's signaling thread.

void P2PCall::process_signaling_data(const bytes::binary& data) {
    // Tasks posted before a stop can still run after it; with the channel taken they end here.
    if (!signaling_channel()) {
        return;
    }
    RTC_LOG(LS_VERBOSE) << "processSignalingData: " << loggable(data);
    // Errors are caught per message, so a malformed one is logged and dropped while the others of
    // its batch are still handled.
    try {
        process_message(data);
    } catch (const InvalidParams& e) {
        RTC_LOG(LS_ERROR) << "Invalid params: " << e.what();
    } catch (const std::exception& e) {
        RTC_LOG(LS_ERROR) << "Dropped a signaling message: " << e.what();
    }
}

void P2PCall::process_message(const bytes::binary& data) {
    switch (Message::type(data)) {
        case Message::Type::InitialSetup:
            apply_initial_setup(data);
            break;
        case Message::Type::Candidates:
            apply_candidates(data);
            break;
        case Message::Type::NegotiateChannels:
            apply_negotiation(data);
            break;
        case Message::Type::MediaState:
            apply_media_state(data);
            break;
        case Message::Type::Unknown:
            break;
    }
}

void P2PCall::apply_initial_setup(const bytes::binary& data) {
    const auto message = InitialSetupMessage::deserialize(data);
    wrtc::models::PeerIceParameters parameters{message->ufrag, message->pwd, message->renomination};
    std::unique_ptr<webrtc::SSLFingerprint> fingerprint;
    std::string setup;
    if (!message->fingerprints.empty()) {
        const auto& first = message->fingerprints.front();
        fingerprint = webrtc::SSLFingerprint::CreateFromRfc4572(first.hash, first.fingerprint);
        setup = first.setup;
    }
    // The remote parameters go in first because the candidates applied at the end belong to them.
    // Setting handshakeCompleted in between lets later candidates skip the wait.
    link().link->set_remote_params(std::move(parameters), std::move(fingerprint), setup);
    handshakeCompleted = true;
    // Comparing the optional with false matches the callee alone: an unknown direction is not
    // equal to false. The caller already sent its setup from connect, and answering again would
    // make the two sides reply to each other endlessly.
    if (outgoing() == false) {
        send_initial_setup();
    }
    apply_pending_ice_candidates();
}

void P2PCall::apply_candidates(const bytes::binary& data) {
    const auto message = CandidatesMessage::deserialize(data);
    for (const auto& entry : message->candidates) {
        // The limit applies just until the peer's setup has come, since afterwards the list is
        // emptied with each message. Example: with 60 waiting, a message of 10 valid candidates
        // adds 4 and the other 6 are dropped.
        if (!handshakeCompleted && pendingIceCandidates.size() >= kMaxPendingCandidates) {
            RTC_LOG(LS_WARNING) << "Dropped ICE candidates that came before the peer's setup: "
                                << kMaxPendingCandidates << " are kept";
            break;
        }
        webrtc::SdpParseError error;
        const auto candidate = webrtc::IceCandidate::Create(entry.sdp_mid, entry.sdp_m_line_index,
                                                            entry.sdp_string, &error);
        if (!candidate) {
            RTC_LOG(LS_ERROR) << "Failed to parse ICE candidate: " << error.description;
            // One unreadable candidate costs only itself; the rest of the message is still taken.
            continue;
        }
        pendingIceCandidates.emplace_back(*candidate);
    }
    if (handshakeCompleted) {
        apply_pending_ice_candidates();
    }
}

void P2PCall::apply_negotiation(const bytes::binary& data) {
    auto message = NegotiateChannelsMessage::deserialize(data);
    auto contents = std::make_unique<PrivateCallLink::NegotiationContents>();
    contents->exchangeId = message->exchange_id;
    contents->contents = std::move(message->contents);
    // An answer exists only if the link returns one, and it goes out before any offer of this
    // side's own. Channels are created last, after the peer's contents have been given to the
    // link.
    if (const auto answer = link().link->set_pending_answer(std::move(contents))) {
        send_message("Sending negotiate channels: ", negotiation_message(*answer).serialize());
    }
    send_offer_if_needed();
    link().link->create_channels();
}

void P2PCall::apply_media_state(const bytes::binary& data) {
    const auto message = MediaStateMessage::deserialize(data);
    // Each row ties a newly reported status to a reference to the stored one, so assigning to
    // stored updates the call's own field.
    const struct {
        Status status;
        Status& stored;
        Device device;
    } changes[] = {
        {parse_video_state(message->video_state), remoteCameraState, Device::CAMERA},
        {parse_video_state(message->screencast_state), remoteScreenState, Device::SCREEN},
        {message->muted ? Status::IDLING : Status::ACTIVE, remoteMicrophoneState,
         Device::MICROPHONE},
    };
    for (const auto& change : changes) {
        // The peer reports its whole state every time, so listeners are told just of differences.
        // If it mutes while camera and screen stay as they were, one callback fires, for the
        // microphone with IDLING.
        if (change.status != change.stored) {
            change.stored = change.status;
            remoteSourceCallback(RemoteSource{0, change.status, change.device});
        }
    }
}

void P2PCall::apply_pending_ice_candidates() {
    // Fetched before the list is touched: if there is no connection this throws and the candidates
    // stay queued.
    const auto current = link();
    auto candidates = std::move(pendingIceCandidates);
    // A moved-from vector has no guaranteed contents, so it is cleared explicitly before new
    // candidates are added.
    pendingIceCandidates.clear();
    for (const auto& candidate : candidates) {
        // A refused candidate is logged and the loop goes on, since another one may still give a
        // working path.
        try {
            current.connection->add_ice_candidate(candidate);
        } catch (const std::exception& e) {
            RTC_LOG(LS_ERROR) << "Remote ICE candidate refused: " << e.what();
        }
    }
}

}  // namespace sonorix::instances
