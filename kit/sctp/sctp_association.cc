/*
 * Runs an SCTP association on a usrsctp socket and carries packets between the library and the
 * owner's callbacks. Packets the library produces are queued under a lock, and FlushOutgoing hands
 * them to send_packet; packets from the peer enter through HandlePacket, after which DrainSocket
 * reads out the resulting messages and notifications. The library knows an association only by a
 * numeric id, which a global registry maps to the object, so a late call for a destroyed one finds
 * nothing. Send and ResetStream are refused until the association is up and again after Close, and
 * an object can be started only once.
 */
#include "kit/sctp/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>

namespace webrtc {
namespace {

// An SCTP packet must fit a DTLS record in a 1200-byte datagram: 13 bytes of record header and
// up to 24 bytes of AEAD nonce and tag.
constexpr uint32_t kSctpPathMtu = 1200 - 37;
// Room for several maximum-size messages, so a full message is never sent in parts.
constexpr int kSocketBufferSize = 1024 * 1024;
// The most one read returns; a longer message comes in several reads and is joined in partial_.
constexpr size_t kReadChunkSize = 64 * 1024;

// Guards the map and g_next_id. The callbacks hold it for as long as they use an association, so
// the destructor cannot get past its erase while another thread is still inside the object.
std::mutex g_registry_mutex;
// Never destroyed: usrsctp's own thread may call in while the process exits.
std::map<uintptr_t, SctpAssociation*>& Registry() {
    static auto* const registry = new std::map<uintptr_t, SctpAssociation*>();
    return *registry;
}
// Starts at 1 because an id_ of 0 means not started. Ids count up instead of being reused, so a
// late call for an old association cannot reach a newer one.
uintptr_t g_next_id = 1;

// The id only looks like a pointer and must not be dereferenced; the callbacks cast it back to get
// the registry key.
void* AddressOf(uintptr_t id) { return reinterpret_cast<void*>(id); }

}  // namespace

// Entry points usrsctp calls; they reach associations only through the registry.
struct UsrsctpCallbacks {
    // Takes each packet the library wants sent. It only queues a copy, because the call may come
    // from the library's timer thread; the owner sends it at the next flush. A packet for an
    // unknown id is dropped and still reported as sent.
    static int ConnOutput(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        auto it = Registry().find(reinterpret_cast<uintptr_t>(address));
        if (it != Registry().end()) {
            it->second->QueueOutgoing(buffer, length);
            // The wakeup callback runs here with the registry locked, so it must not start or
            // destroy an association: both take the same mutex.
            it->second->RequestWakeup();
        }
        return 0;
    }

    // The socket has something to read, or room to write.
    static void Upcall(struct socket*, void* address, int) {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        auto it = Registry().find(reinterpret_cast<uintptr_t>(address));
        if (it != Registry().end()) it->second->RequestWakeup();
    }

    static void InitOnce() {
        static std::once_flag once;
        std::call_once(once, [] {
            // Port 0: no UDP encapsulation.
            usrsctp_init(0, &UsrsctpCallbacks::ConnOutput, nullptr);
            // One path over a secured channel: address reconfiguration and chunk
            // authentication add nothing, and some peers support neither.
            usrsctp_sysctl_set_sctp_asconf_enable(0);
            usrsctp_sysctl_set_sctp_auth_enable(0);
        });
    }
};

SctpAssociation::SctpAssociation(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

SctpAssociation::~SctpAssociation() {
    // Never started, so there is no registry entry, address or socket to undo.
    if (id_ == 0) return;
    if (socket_) {
        // With a zero linger, closing sends an ABORT so that the peer learns of the close at
        // once; it leaves through the registry, so the entry must outlive the close.
        usrsctp_close(socket_);
        socket_ = nullptr;
        // Closing only queued the ABORT through ConnOutput; this passes it to send_packet while
        // the callbacks still exist.
        FlushOutgoing();
    }
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        Registry().erase(id_);
    }
    usrsctp_deregister_address(AddressOf(id_));
}

void SctpAssociation::InitializeStack() { UsrsctpCallbacks::InitOnce(); }

void SctpAssociation::RequestWakeup() {
    // Only the first request since the last Poll reaches the owner: ten timer packets in a row
    // cause one wakeup, and Poll rearms it.
    if (!wakeup_requested_.exchange(true) && callbacks_.wakeup) callbacks_.wakeup();
}

bool SctpAssociation::Start(const Options& options) {
    // The id stays set after a failed start or a close, so a new attempt needs a new object.
    if (id_ != 0) return false;
    UsrsctpCallbacks::InitOnce();
    options_ = options;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        id_ = g_next_id++;
        // Must be in place before the connect below, whose INIT comes out through ConnOutput and
        // would be dropped if the id were unknown.
        Registry()[id_] = this;
    }
    usrsctp_register_address(AddressOf(id_));
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    // On this and the later failures the closed callback fires before Start returns false; a
    // socket that was created stays open until the destructor.
    if (!socket_ || !ConfigureSocket()) {
        Close("could not create the SCTP socket");
        return false;
    }
    usrsctp_set_upcall(socket_, &UsrsctpCallbacks::Upcall, AddressOf(id_));
    struct sockaddr_conn address {};
    address.sconn_family = AF_CONN;
    address.sconn_addr = AddressOf(id_);
    address.sconn_port = htons(static_cast<uint16_t>(options_.local_port));
    if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) < 0) {
        Close("could not bind the SCTP socket");
        return false;
    }
    // Both ends use the same id as address, since it only names this association to the library;
    // just the port changes between bind and connect.
    address.sconn_port = htons(static_cast<uint16_t>(options_.remote_port));
    const int result =
        usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    // The socket is non-blocking, so EINPROGRESS is the normal outcome; success is reported later
    // by SCTP_COMM_UP.
    if (result < 0 && errno != EINPROGRESS) {
        Close("could not connect the SCTP socket");
        return false;
    }
    FlushOutgoing();
    return true;
}

// Runs before bind and connect because the stream counts set here go out in the INIT. It stops at
// the first option that fails, and Start then gives up.
bool SctpAssociation::ConfigureSocket() {
    auto set = [this](int level, int name, const void* value, socklen_t size) {
        return usrsctp_setsockopt(socket_, level, name, value, size) == 0;
    };
    const int on = 1;
    const struct linger abort_on_close = {1, 0};
    struct sctp_assoc_value reset {};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    struct sctp_initmsg init {};
    init.sinit_num_ostreams = static_cast<uint16_t>(options_.max_outbound_streams);
    init.sinit_max_instreams = static_cast<uint16_t>(options_.max_inbound_streams);
    // Acknowledge every packet: a message's last packet would otherwise wait for the timer.
    struct sctp_sack_info sack {};
    sack.sack_assoc_id = SCTP_ALL_ASSOC;
    sack.sack_freq = 1;
    // Non-blocking mode lets DrainSocket stop on a negative read and Send return kWouldBlock.
    // SCTP_NODELAY keeps small messages from being held back for bundling. SCTP_RECVRCVINFO
    // supplies the stream id and PPID, without which DrainSocket discards a message.
    if (usrsctp_set_non_blocking(socket_, 1) < 0 ||
        !set(SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close)) ||
        !set(SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof(kSocketBufferSize)) ||
        !set(SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(kSocketBufferSize)) ||
        !set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset)) ||
        !set(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on)) ||
        !set(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on)) ||
        !set(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init)) ||
        !set(IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof(sack))) {
        return false;
    }
    // Notifications arrive only for subscribed types; a new case in HandleNotification needs its
    // type added here.
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
                          SCTP_SHUTDOWN_EVENT}) {
        struct sctp_event event {};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        if (!set(IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event))) return false;
    }
    return true;
}

void SctpAssociation::HandlePacket(const uint8_t* data, size_t size) {
    if (!socket_ || closed_) return;
    usrsctp_conninput(AddressOf(id_), data, size, 0);
    // Replies the library produced at once leave before any message callback runs. The second
    // flush sends what reading the socket and the callbacks gave rise to.
    FlushOutgoing();
    DrainSocket();
    CheckWritable();
    FlushOutgoing();
}

void SctpAssociation::Poll() {
    // Cleared before the work, so a request arriving during this Poll raises another wakeup
    // instead of being lost.
    wakeup_requested_ = false;
    if (!socket_) return;
    // Comes before the closed_ test so that packets still queued when the association closed are
    // sent.
    FlushOutgoing();
    if (closed_) return;
    DrainSocket();
    CheckWritable();
    FlushOutgoing();
}

SctpAssociation::SendResult SctpAssociation::Send(int sid, const SendDataParams& params,
                                                  const uint8_t* data, size_t size) {
    if (!socket_ || closed_ || !connected_) return SendResult::kNotConnected;
    if (size > options_.max_message_size) return SendResult::kTooLarge;
    // Valid ids run from 0 to one below the agreed count: with 1024 streams, 1023 passes and 1024
    // is refused.
    if (sid < 0 || sid >= outbound_streams_.value_or(0)) return SendResult::kError;
    WebrtcPpid ppid;
    switch (params.type) {
        case DataMessageType::kControl:
            ppid = WebrtcPpid::kDcep;
            break;
        case DataMessageType::kText:
            // The PPID is what tells the receiver that the single byte sent for an empty message
            // is filler and not text.
            ppid = size == 0 ? WebrtcPpid::kStringEmpty : WebrtcPpid::kString;
            break;
        case DataMessageType::kBinary:
        default:
            ppid = size == 0 ? WebrtcPpid::kBinaryEmpty : WebrtcPpid::kBinary;
            break;
    }
    // An empty message travels as one byte (RFC 8831 6.6).
    static const uint8_t kEmptyPayload = 0;
    if (size == 0) data = &kEmptyPayload;
    const size_t wire_size = size == 0 ? 1 : size;

    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(sid);
    spa.sendv_sndinfo.snd_ppid = htonl(static_cast<uint32_t>(ppid));
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (params.ordered ? 0 : SCTP_UNORDERED);
    // Only one policy fits in a send, so the retransmit count takes precedence over the lifetime.
    // With neither set, delivery is fully reliable.
    if (params.max_rtx_count) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(*params.max_rtx_count);
    } else if (params.max_rtx_ms) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(*params.max_rtx_ms);
    }
    const ssize_t sent = usrsctp_sendv(socket_, data, wire_size, nullptr, 0, &spa, sizeof(spa),
                                       SCTP_SENDV_SPA, 0);
    // Saved before FlushOutgoing, whose send_packet callback may overwrite errno.
    const int error = errno;
    FlushOutgoing();
    if (sent < 0) {
        if (error == EWOULDBLOCK || error == EAGAIN || error == ENOBUFS) {
            // The message is not kept here, so the caller must send it again. The flag makes
            // CheckWritable call ready_to_send once the socket has room.
            blocked_ = true;
            return SendResult::kWouldBlock;
        }
        return SendResult::kError;
    }
    return static_cast<size_t>(sent) == wire_size ? SendResult::kSuccess : SendResult::kError;
}

bool SctpAssociation::ResetStream(int sid) {
    if (!socket_ || closed_ || !connected_ || sid < 0 || sid > 65535) return false;
    // A reset of this stream is already under way, from our side or in answer to the peer, so the
    // call succeeds without a second request.
    if (local_reset_pending_.count(sid) > 0 || remote_closing_.count(sid) > 0) return true;
    if (!SendStreamReset(sid)) return false;
    local_reset_pending_.insert(sid);
    return true;
}

bool SctpAssociation::SendStreamReset(int sid) {
    // The request struct ends in a list of stream ids with no room of its own, so space for one id
    // is added.
    std::vector<uint8_t> storage(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
    auto* request = reinterpret_cast<struct sctp_reset_streams*>(storage.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = 1;
    request->srs_stream_list[0] = static_cast<uint16_t>(sid);
    const bool ok = usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, storage.data(),
                                       static_cast<socklen_t>(storage.size())) == 0;
    FlushOutgoing();
    return ok;
}

void SctpAssociation::QueueOutgoing(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(outgoing_mutex_);
    outgoing_.emplace_back(bytes, bytes + size);
}

// The queue is swapped out under the lock and sent without it, so a send_packet that makes the
// library emit more packets does not deadlock. Those packets wait for the next flush.
void SctpAssociation::FlushOutgoing() {
    std::vector<std::vector<uint8_t>> packets;
    {
        std::lock_guard<std::mutex> lock(outgoing_mutex_);
        packets.swap(outgoing_);
    }
    for (const auto& packet : packets) {
        if (callbacks_.send_packet) callbacks_.send_packet(packet.data(), packet.size());
    }
}

void SctpAssociation::DrainSocket() {
    std::vector<uint8_t> buffer(kReadChunkSize);
    // Tested again on each pass because a notification handled in the loop can close the
    // association.
    while (socket_ && !closed_) {
        struct sctp_rcvinfo info {};
        socklen_t info_size = sizeof(info);
        unsigned int info_type = SCTP_RECVV_NOINFO;
        int flags = 0;
        struct sockaddr_conn from {};
        socklen_t from_size = sizeof(from);
        const ssize_t n = usrsctp_recvv(socket_, buffer.data(), buffer.size(),
                                        reinterpret_cast<struct sockaddr*>(&from), &from_size,
                                        &info, &info_size, &info_type, &flags);
        if (n < 0) return;  // nothing more to read
        if (n == 0) {
            Close("the peer closed the association");
            return;
        }
        if (flags & MSG_NOTIFICATION) {
            HandleNotification(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        // With a limit of 262144, four full reads of 65536 just fit and one more byte exceeds it.
        // The flag then discards the rest of that message up to its end, so its tail is not
        // delivered as a message of its own.
        if (partial_.size() + static_cast<size_t>(n) > options_.max_message_size) {
            partial_too_large_ = true;
            partial_.clear();
        } else if (!partial_too_large_) {
            partial_.insert(partial_.end(), buffer.begin(), buffer.begin() + n);
        }
        if (!(flags & MSG_EOR)) continue;

        // The members are reset before the callback runs, so the next message starts from an empty
        // buffer even when this one is discarded.
        std::vector<uint8_t> message;
        message.swap(partial_);
        const bool too_large = partial_too_large_;
        partial_too_large_ = false;
        if (too_large || info_type != SCTP_RECVV_RCVINFO) continue;
        DataMessageType type;
        switch (static_cast<WebrtcPpid>(ntohl(info.rcv_ppid))) {
            case WebrtcPpid::kDcep:
                type = DataMessageType::kControl;
                break;
            case WebrtcPpid::kString:
            case WebrtcPpid::kStringPartial:
                type = DataMessageType::kText;
                break;
            // Drops the filler byte, so the callback sees an empty message.
            case WebrtcPpid::kStringEmpty:
                type = DataMessageType::kText;
                message.clear();
                break;
            case WebrtcPpid::kBinary:
            case WebrtcPpid::kBinaryPartial:
                type = DataMessageType::kBinary;
                break;
            case WebrtcPpid::kBinaryEmpty:
                type = DataMessageType::kBinary;
                message.clear();
                break;
            default:
                continue;  // not a data-channel message
        }
        if (callbacks_.message) callbacks_.message(info.rcv_sid, type, std::move(message));
    }
}

void SctpAssociation::HandleNotification(const uint8_t* data, size_t size) {
    // Each notification starts with this common header; the larger structs are checked for size in
    // their own branches before use.
    if (size < sizeof(sctp_notification::sctp_tlv)) return;
    const auto* notification = reinterpret_cast<const union sctp_notification*>(data);
    switch (notification->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            if (size < sizeof(struct sctp_assoc_change)) return;
            const auto& change = notification->sn_assoc_change;
            switch (change.sac_state) {
                case SCTP_COMM_UP: {
                    // Later reports of the same kind are ignored, so connected fires once.
                    if (connected_) return;
                    connected_ = true;
                    outbound_streams_ = change.sac_outbound_streams;
                    inbound_streams_ = change.sac_inbound_streams;
                    struct sctp_paddrparams params {};
                    params.spp_assoc_id = change.sac_assoc_id;
                    // Path MTU discovery is turned off so that the fixed value of 1163 bytes holds
                    // and packets keep fitting the datagram.
                    params.spp_flags = SPP_PMTUD_DISABLE;
                    params.spp_pathmtu = kSctpPathMtu;
                    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params,
                                       sizeof(params));
                    // State and stream counts are set by now, so a Send made from either callback
                    // is accepted.
                    if (callbacks_.connected) callbacks_.connected();
                    if (callbacks_.ready_to_send) callbacks_.ready_to_send();
                    return;
                }
                case SCTP_COMM_LOST:
                    Close("the association was lost");
                    return;
                case SCTP_SHUTDOWN_COMP:
                    Close("the association was shut down");
                    return;
                case SCTP_CANT_STR_ASSOC:
                    Close("the association could not be started");
                    return;
                default:
                    return;
            }
        }
        case SCTP_SHUTDOWN_EVENT:
            Close("the peer shut the association down");
            return;
        case SCTP_SENDER_DRY_EVENT:
            if (callbacks_.sender_dry) callbacks_.sender_dry();
            CheckWritable();
            return;
        case SCTP_STREAM_RESET_EVENT:
            HandleStreamReset(data, size);
            return;
        default:
            return;
    }
}

// Follows both ways a stream can close. If we reset stream 4 first, it waits in
// local_reset_pending_ until the peer's reset comes in, and stream_closed(4) fires. If the peer
// resets stream 6 first, stream_closing(6) fires and our own reset goes out; stream_closed(6)
// follows when that reset completes.
void SctpAssociation::HandleStreamReset(const uint8_t* data, size_t size) {
    if (size < sizeof(struct sctp_stream_reset_event)) return;
    const auto* event = reinterpret_cast<const struct sctp_stream_reset_event*>(data);
    // The smaller of the stated and the received length is used, so the id list cannot be read
    // past the data.
    const size_t length = std::min<size_t>(event->strreset_length, size);
    if (length < sizeof(struct sctp_stream_reset_event)) return;
    // The ids follow the struct as 16-bit values, so 6 bytes after it mean three streams.
    const size_t count = (length - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
    if (event->strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
    std::vector<int> sids;
    for (size_t i = 0; i < count; ++i) {
        uint16_t sid;
        std::memcpy(&sid, data + sizeof(struct sctp_stream_reset_event) + i * sizeof(uint16_t),
                    sizeof(sid));
        sids.push_back(sid);
    }
    for (int sid : sids) {
        if (event->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
            if (local_reset_pending_.erase(sid) > 0) {
                if (callbacks_.stream_closed) callbacks_.stream_closed(sid);
            } else if (remote_closing_.insert(sid).second) {
                // The peer closed the channel: answer by closing our side as well.
                if (callbacks_.stream_closing) callbacks_.stream_closing(sid);
                // The id is already in remote_closing_, so a ResetStream made from stream_closing
                // returns true without sending a duplicate request.
                SendStreamReset(sid);
            }
        }
        // Completion of a reset we began ourselves also arrives here, but its id is not in
        // remote_closing_, so nothing fires until the peer's side is reset too.
        if ((event->strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) &&
            remote_closing_.erase(sid) > 0 && callbacks_.stream_closed) {
            callbacks_.stream_closed(sid);
        }
    }
}

// Does nothing unless an earlier Send was refused for lack of room, so ready_to_send is not
// repeated on each packet.
void SctpAssociation::CheckWritable() {
    if (!blocked_ || !socket_ || closed_) return;
    if (!(usrsctp_get_events(socket_) & SCTP_EVENT_WRITE)) return;
    // Cleared before the callback: a Send made inside it may block again and set the flag anew,
    // and clearing it afterwards would lose that.
    blocked_ = false;
    if (callbacks_.ready_to_send) callbacks_.ready_to_send();
}

// Marks the association dead and reports the reason once; later calls return at the top. The flag
// is set before the callback, so Send already fails inside it. The socket itself is left for the
// destructor to close.
void SctpAssociation::Close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    outbound_streams_.reset();
    inbound_streams_.reset();
    if (callbacks_.closed) callbacks_.closed(reason);
}

}  // namespace webrtc
