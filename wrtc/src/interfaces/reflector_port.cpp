/*
 * An ICE port that reaches other peers through a reflector and offers a relay candidate named
 * after its own suffix. PrepareAddress checks the credentials, looks up the host if needed and
 * opens the socket, after which hellos go to the server at intervals. The port becomes ready with
 * the first accepted packet over UDP, or on connecting over TCP, and then announces its candidate.
 * SendTo wraps packets for the peer named in the address; HandleIncomingPacket unwraps what
 * arrives and rebuilds the sender's name. portState decides whether hellos are sent and
 * connections are accepted.
 */
#include <algorithm>
#include <cerrno>
#include <vector>
#include <wrtc/interfaces/raw_tcp_socket.hpp>
#include <wrtc/interfaces/reflector_endpoint.hpp>
#include <wrtc/interfaces/reflector_port.hpp>
#include <wrtc/interfaces/urandom_draw.hpp>

#include "kit/base/logging.h"
#include "kit/p2p/connection.h"

namespace wrtc::interfaces {
namespace {

// A longer user name does not fit the relay's credentials.
constexpr size_t kMaxUsernameSize = 32;
constexpr webrtc::TimeDelta kHelloIntervalConnecting = webrtc::TimeDelta::Millis(500);
constexpr webrtc::TimeDelta kHelloIntervalReady = webrtc::TimeDelta::Seconds(10);

// Reported with the candidate error: 401 for missing credentials or server id, 600 for an address
// that does not fit the network, 701 when the lookup or the socket fails.
constexpr int kErrorCodeCredentials = 401;
constexpr int kErrorCodeAddress = 600;
constexpr int kErrorCodeServer = 701;

// In standalone mode the port's own UDP socket takes this port on the network of this name.
constexpr char kSharedReflectorNetwork[] = "shared-reflector-network";
constexpr uint16_t kStandaloneReflectorPort = 12345;

// Becomes the type preference of the candidate, so a port that reaches the reflector over UDP
// ranks above one that uses TCP.
uint32_t typePreference(webrtc::ProtocolType proto) {
    switch (proto) {
        case webrtc::PROTO_UDP:
            return 3;
        case webrtc::PROTO_TCP:
            return 1;
        default:
            return 0;
    }
}

// Loopback, link-local and the private ranges of RFC 1918 and RFC 4193.
bool isPrivateAddress(const webrtc::IPAddress& ip) {
    if (webrtc::IPIsLoopback(ip) || webrtc::IPIsLinkLocal(ip)) return true;
    if (ip.family() == AF_INET) {
        const uint32_t v4 = ip.v4AddressAsHostOrderInteger();
        // Each shift leaves just the network bits. For the middle range, everything from 172.16 to
        // 172.31 gives 0xAC1, while 172.32 gives 0xAC2.
        return (v4 >> 24) == 10 || (v4 >> 20) == 0xAC1 || (v4 >> 16) == 0xC0A8;
    }
    // Masking out the lowest bit lets both 0xFC and 0xFD match as the first byte.
    if (ip.family() == AF_INET6) return (ip.ipv6_address().s6_addr[0] & 0xFE) == 0xFC;
    return false;
}

}  // namespace

// Makes a port over a socket that someone else owns. It gets no port range, and packets reach it
// when the owner calls HandleIncomingPacket. Null comes back for a missing argument or a user name
// that is too long.
std::unique_ptr<ReflectorPort> ReflectorPort::create(const webrtc::CreateRelayPortArgs& args,
                                                     webrtc::AsyncPacketSocket* socket,
                                                     webrtc::SocketFactory* socketFactory,
                                                     uint8_t serverId, int serverPriority,
                                                     bool standaloneReflectorMode,
                                                     uint32_t standaloneReflectorRoleId) {
    if (!socket || !args.server_address || !args.config) return nullptr;
    const size_t usernameSize = args.config->credentials.username.size();
    if (usernameSize > kMaxUsernameSize) {
        RTC_LOG(LS_ERROR) << "Attempt to use REFLECTOR with a too long username of length "
                          << usernameSize;
        return nullptr;
    }
    return std::unique_ptr<ReflectorPort>(
        new ReflectorPort(args, socket, 0, 0, socketFactory, serverId, serverPriority,
                          standaloneReflectorMode, standaloneReflectorRoleId));
}

// Makes a port that opens its own socket later, in createReflectorClientSocket. The port range
// applies to UDP only; a TCP socket is bound to port 0.
std::unique_ptr<ReflectorPort> ReflectorPort::create(const webrtc::CreateRelayPortArgs& args,
                                                     uint16_t minPort, uint16_t maxPort,
                                                     webrtc::SocketFactory* socketFactory,
                                                     uint8_t serverId, int serverPriority,
                                                     bool standaloneReflectorMode,
                                                     uint32_t standaloneReflectorRoleId) {
    if (!args.server_address || !args.config) return nullptr;
    const size_t usernameSize = args.config->credentials.username.size();
    if (usernameSize > kMaxUsernameSize) {
        RTC_LOG(LS_ERROR) << "Attempt to use TURN with a too long username of length "
                          << usernameSize;
        return nullptr;
    }
    return std::unique_ptr<ReflectorPort>(
        new ReflectorPort(args, nullptr, minPort, maxPort, socketFactory, serverId, serverPriority,
                          standaloneReflectorMode, standaloneReflectorRoleId));
}

ReflectorPort::ReflectorPort(const webrtc::CreateRelayPortArgs& args,
                             webrtc::AsyncPacketSocket* socket, uint16_t minPort, uint16_t maxPort,
                             webrtc::SocketFactory* socketFactory, uint8_t serverId,
                             int serverPriority, bool standaloneReflectorMode,
                             uint32_t standaloneReflectorRoleId)
    : webrtc::Port(webrtc::PortParametersRef{args.env, args.network_thread, args.socket_factory,
                                             args.network, args.username, args.password},
                   webrtc::IceCandidateType::kRelay, minPort, maxPort, socket != nullptr),
      serverAddress(*args.server_address),
      serverId(serverId),
      serverPriority(serverPriority),
      standaloneReflectorMode(standaloneReflectorMode),
      credentials(args.config->credentials),
      socketFactory(socketFactory),
      socket(socket) {
    // Every peer behind the reflector shares its address: they differ only in their names.
    KeyConnectionsByHostname();
    if (serverAddress.address.port() == 0) serverAddress.address.SetPort(kDefaultServerPort);
    // The random suffix tells this peer apart from others that use the same password. In
    // standalone mode the caller fixes it instead, so it is known beforehand.
    tagSuffix = standaloneReflectorMode ? standaloneReflectorRoleId
                                        : reflector::draw_tag_suffix(make_urandom_draw());
    // Stays empty when the password is not hex digits of the right length. PrepareAddress later
    // turns that into an allocation error.
    peerTag = reflector::make_peer_tag(credentials.password, tagSuffix);
}

ReflectorPort::~ReflectorPort() {
    // In this state CreateConnection refuses and the ready-to-send handler stays quiet while the
    // connections are torn down.
    if (portState == STATE_READY) portState = STATE_RECEIVEONLY;
    // Connections may still send while they go: do it while the socket is there.
    DestroyAllConnections();
    if (socket) {
        // A shared socket outlives the port: nothing of it may call back here.
        socket->SignalReadyToSend.RemoveReceivers(this);
        socket->SignalSentPacket.RemoveReceivers(this);
        socket->SignalConnect.RemoveReceivers(this);
        socket->UnsubscribeCloseEvent(this);
    }
}

bool ReflectorPort::SupportsProtocol(std::string_view protocol) const {
    // What the reflector carries for ICE is UDP, whatever reaches the reflector.
    return protocol == webrtc::UDP_PROTOCOL_NAME;
}

// Packets from other peers arrive through the server as well, so this one address covers them all.
bool ReflectorPort::CanHandleIncomingPacketsFrom(const webrtc::SocketAddress& remote) const {
    return remote == serverAddress.address;
}

webrtc::DiffServCodePoint ReflectorPort::StunDscpValue() const {
    return static_cast<webrtc::DiffServCodePoint>(dscpValue);
}

// Runs a second time from onResolveResult once the host name is resolved, starting over with the
// checks. Every early return except the one for the lookup has reported an allocation error.
void ReflectorPort::PrepareAddress() {
    if (!peerTag) {
        RTC_LOG(LS_ERROR) << "Allocation can't be started without setting the peer tag.";
        onAllocateError(kErrorCodeCredentials, "Missing REFLECTOR server credentials.");
        return;
    }
    if (serverId == 0) {
        RTC_LOG(LS_ERROR) << "Allocation can't be started without setting the server id.";
        onAllocateError(kErrorCodeCredentials, "Missing REFLECTOR server id.");
        return;
    }
    if (serverAddress.address.port() == 0) serverAddress.address.SetPort(kDefaultServerPort);
    if (serverAddress.address.IsUnresolvedIP()) {
        resolveServerAddress();
        return;
    }
    const webrtc::IPAddress bestIp = Network()->GetBestIP();
    // The socket is bound to an address of this network, which cannot reach a server of the other
    // family.
    if (serverAddress.address.family() != bestIp.family()) {
        RTC_LOG(LS_ERROR) << "IP address family does not match. server: "
                          << serverAddress.address.ToString() << " local: " << bestIp.ToString();
        onAllocateError(kErrorCodeAddress, "IP address family does not match.");
        return;
    }
    RTC_LOG(LS_VERBOSE) << ToString() << ": Trying to connect to REFLECTOR server via "
                        << webrtc::ProtoToString(serverAddress.proto) << " @ "
                        << serverAddress.address.ToString();
    if (!createReflectorClientSocket()) {
        RTC_LOG(LS_ERROR) << "Failed to create REFLECTOR client socket";
        onAllocateError(kErrorCodeServer, "Failed to create REFLECTOR client socket.");
        return;
    }
    // UDP has no connection to wait for, so the first hello goes out now; over TCP onSocketConnect
    // sends it.
    if (serverAddress.proto == webrtc::PROTO_UDP) sendReflectorHello();
}

void ReflectorPort::resolveServerAddress() {
    // The resolver is kept after its first use, so a further call neither restarts nor replaces
    // the lookup.
    if (resolver) return;
    RTC_LOG(LS_VERBOSE) << ToString() << ": Starting TURN host lookup for "
                        << serverAddress.address.ToString();
    resolver = socket_factory()->CreateAsyncDnsResolver();
    resolver->Start(serverAddress.address, [this] { onResolveResult(); });
}

void ReflectorPort::onResolveResult() {
    const webrtc::AsyncDnsResolverResult& result = resolver->result();
    // Over UDP a failed lookup is final, as the port needs an IP both to send to and to compare
    // with the source of incoming packets.
    if (result.GetError() != 0 && serverAddress.proto != webrtc::PROTO_UDP) {
        // The socket layer may still reach the host by its name.
        if (!createReflectorClientSocket()) {
            onAllocateError(kErrorCodeServer, "TURN host lookup received error.");
        }
        return;
    }
    webrtc::SocketAddress resolved;
    if (result.GetError() == 0 &&
        result.GetResolvedAddress(Network()->GetBestIP().family(), &resolved)) {
        serverAddress.address = resolved;
        // The address now holds an IP, so this run gets past the lookup and goes on to the socket.
        PrepareAddress();
        return;
    }
    RTC_LOG(LS_WARNING) << ToString() << ": TURN host lookup received error " << result.GetError();
    error = result.GetError();
    onAllocateError(kErrorCodeServer, "TURN host lookup received error.");
}

bool ReflectorPort::createReflectorClientSocket() {
    const webrtc::IPAddress bestIp = Network()->GetBestIP();
    if (serverAddress.proto == webrtc::PROTO_UDP) {
        // A shared socket has been in place since the constructor, with a local address of its
        // own.
        if (!SharedSocket()) {
            const webrtc::SocketAddress local =
                standaloneReflectorMode && Network()->name() == kSharedReflectorNetwork
                    ? webrtc::SocketAddress(webrtc::IPAddress(INADDR_ANY), kStandaloneReflectorPort)
                    : webrtc::SocketAddress(bestIp, 0);
            ownedSocket = socket_factory()->CreateUdpSocket(local, min_port(), max_port());
            socket = ownedSocket.get();
        }
    } else {
        // TCP uses socketFactory for a raw stream with the reflector's framing, not the packet
        // socket factory used for UDP. The connection is still being made when this returns, or
        // has failed and given null.
        ownedSocket = webrtc::RawTcpSocket::Create(socketFactory, webrtc::SocketAddress(bestIp, 0),
                                                   serverAddress.address);
        socket = ownedSocket.get();
    }
    if (!socket) {
        error = -1;
        return false;
    }
    // SetOption kept these while there was no socket; they are applied before the first hello is
    // sent.
    for (const auto& [option, value] : pendingSocketOptions) socket->SetOption(option, value);
    // A socket has one receive callback. On a shared socket it belongs to the owner, so it is left
    // alone.
    if (!SharedSocket()) {
        socket->RegisterReceivedPacketCallback(
            [this](webrtc::AsyncPacketSocket* s, const webrtc::ReceivedIpPacket& packet) {
                HandleIncomingPacket(s, packet);
            });
    }
    socket->SignalReadyToSend.AddReceiver(this, [this](webrtc::AsyncPacketSocket*) {
        // Connections are told to send again only once the port is ready.
        if (portState == STATE_READY) OnReadyToSend();
    });
    socket->SignalSentPacket.AddReceiver(
        this, [this](webrtc::AsyncPacketSocket* s, const webrtc::SentPacketInfo& sent) {
            OnSentPacket(s, sent);
        });
    if (serverAddress.proto == webrtc::PROTO_UDP) {
        // sendReflectorHello does nothing unless the state is CONNECTED or READY, and UDP has no
        // connect event to set it, so it is set here.
        portState = STATE_CONNECTED;
    } else {
        socket->SignalConnect.AddReceiver(
            this, [this](webrtc::AsyncPacketSocket* s) { onSocketConnect(s); });
        socket->SubscribeCloseEvent(
            this, [this](webrtc::AsyncPacketSocket* s, int e) { onSocketClose(s, e); });
    }
    return true;
}

void ReflectorPort::onSocketConnect(webrtc::AsyncPacketSocket* connected) {
    const webrtc::IPAddress localIp = connected->GetLocalAddress().ipaddr();
    const std::vector<webrtc::IPAddress>& ips = Network()->GetIPs();
    // The system may have chosen a source address on another interface. That is let through for
    // loopback and for a network whose best IP is 'any'; otherwise the port reports an error and
    // never becomes ready.
    if (std::find(ips.begin(), ips.end(), localIp) == ips.end()) {
        const std::string text =
            "Socket is bound to the address:" + localIp.ToString() +
            ", rather than an address associated with network:" + Network()->ToString();
        if (webrtc::IPIsLoopback(localIp)) {
            RTC_LOG(LS_WARNING) << text << ". Still allowing it since it's localhost.";
        } else if (webrtc::IPIsAny(Network()->GetBestIP())) {
            RTC_LOG(LS_WARNING) << text
                                << ". Still allowing it since it's the 'any' address, possibly "
                                   "caused by multiple_routes being disabled.";
        } else {
            RTC_LOG(LS_WARNING) << text << ". Discarding REFLECTOR port.";
            onAllocateError(kErrorCodeAddress,
                            "Address not associated with the desired network interface.");
            return;
        }
    }
    if (portState != STATE_READY) portState = STATE_CONNECTED;
    // Still unresolved only when the lookup failed and the socket connected by name. The real
    // address is needed from here on, since incoming packets are compared with it.
    if (serverAddress.address.IsUnresolvedIP()) {
        serverAddress.address = connected->GetRemoteAddress();
    }
    RTC_LOG(LS_VERBOSE) << "ReflectorPort connected to " << connected->GetRemoteAddress().ToString()
                        << " using tcp.";
    // Over TCP the connection alone makes the port ready, without waiting for an answer to a
    // hello. As the state changes before the hello is sent, its repeat already uses the long
    // interval.
    if (portState != STATE_READY) {
        portState = STATE_READY;
        RTC_LOG(LS_INFO) << ToString() << ": REFLECTOR " << serverAddress.address.ToString()
                         << " is now ready";
        addRelayCandidate();
        sendReflectorHello();
    }
}

void ReflectorPort::onSocketClose(webrtc::AsyncPacketSocket*, int closeError) {
    RTC_LOG(LS_WARNING) << ToString()
                        << ": Connection with server failed with error: " << closeError;
}

// Sends one hello and schedules the next, so a single call keeps the exchange going until the port
// leaves the two states tested here. peerTag must be set, which PrepareAddress checks before it
// opens a socket.
void ReflectorPort::sendReflectorHello() {
    if (portState != STATE_CONNECTED && portState != STATE_READY) return;
    RTC_LOG(LS_WARNING) << ToString() << ": REFLECTOR sending ping to "
                        << serverAddress.address.ToString();
    const std::vector<uint8_t> hello = serverAddress.proto == webrtc::PROTO_UDP
                                           ? reflector::encode_udp_hello(*peerTag)
                                           : reflector::encode_tcp_hello(*peerTag);
    webrtc::PacketOptions options;
    options.dscp = StunDscpValue();
    socket->SendTo(hello.data(), hello.size(), serverAddress.address, options);
    // At most one repeat is queued. Otherwise a second call would start a chain of its own and
    // hellos would go out twice as often.
    if (helloTimerPending) return;
    helloTimerPending = true;
    // Over UDP hellos go out every 500 ms until the first accepted packet. The repeat queued by
    // then still comes after the short delay, and the one after it waits ten seconds.
    const webrtc::TimeDelta delay =
        portState == STATE_CONNECTED ? kHelloIntervalConnecting : kHelloIntervalReady;
    // The task uses this, so the flag turns it into a no-op once the port is gone.
    thread()->PostDelayedTask(webrtc::SafeTask(taskSafety.flag(),
                                               [this] {
                                                   // Cleared first, or the call below would return
                                                   // before it queues the next repeat.
                                                   helloTimerPending = false;
                                                   sendReflectorHello();
                                               }),
                              delay);
}

// Leaving when the port is ready already keeps later packets from adding the candidate again.
void ReflectorPort::becomeReady() {
    if (portState == STATE_READY) return;
    portState = STATE_READY;
    RTC_LOG(LS_VERBOSE) << ToString() << ": REFLECTOR " << serverAddress.address.ToString()
                        << " is now ready";
    addRelayCandidate();
}

// Returns true for a packet that belongs to this port, even when it holds nothing to deliver, and
// false for one that does not.
bool ReflectorPort::HandleIncomingPacket(webrtc::AsyncPacketSocket* from,
                                         const webrtc::ReceivedIpPacket& packet) {
    if (from != socket) return false;
    if (packet.source_address() != serverAddress.address) {
        RTC_LOG(LS_WARNING) << ToString() << ": Discarding REFLECTOR message from unknown address: "
                            << packet.source_address().ToString()
                            << " server_address_: " << serverAddress.address.ToString();
        return false;
    }
    const std::span<const uint8_t> bytes = packet.payload();
    if (bytes.size() < reflector::kPeerTagSize) {
        RTC_LOG(LS_WARNING) << ToString() << ": Received REFLECTOR message that was too short ("
                            << bytes.size() << ")";
        return false;
    }
    // A port over a shared socket hears its server even when its allocation failed.
    if (!peerTag) return false;
    const reflector::DecodedPacket decoded = reflector::decode_packet(bytes, *peerTag);
    using Kind = reflector::DecodedPacket::Kind;
    if (decoded.kind == Kind::WrongPeerTag) {
        RTC_LOG(LS_WARNING) << ToString() << ": Received REFLECTOR message with incorrect peer_tag";
        return false;
    }
    // The right shared tag is enough to count as an answer from the server, so this comes before
    // the content is looked at. A hello reply makes the port ready, and so does a data packet with
    // a bad length.
    becomeReady();
    if (decoded.kind == Kind::InvalidSize) {
        RTC_LOG(LS_WARNING) << ToString() << ": Received data packet with invalid size tag";
        return true;
    }
    if (decoded.kind != Kind::Data) return true;
    // All packets have the server as their source, so the sender is identified by the suffix in
    // the header. The name must be spelled as in that peer's candidate, because connections are
    // keyed by host name.
    const webrtc::SocketAddress sender =
        reflector::endpoint_address(serverId, decoded.senderSuffix, serverAddress.address, true);
    // Passed on as UDP even when the reflector is reached over TCP, in line with the protocol of
    // the candidates.
    OnReadPacket(webrtc::ReceivedIpPacket(decoded.payload, sender, packet.arrival_time()),
                 webrtc::PROTO_UDP);
    return true;
}

// Announces the port's own endpoint name. The server's IP is attached only in standalone mode;
// otherwise the address holds just the name and the server's port. The final true marks it as the
// last address, which completes the port.
void ReflectorPort::addRelayCandidate() {
    const webrtc::SocketAddress address = reflector::endpoint_address(
        serverId, tagSuffix, serverAddress.address, standaloneReflectorMode);
    AddAddress(address, serverAddress.address, webrtc::SocketAddress(), webrtc::UDP_PROTOCOL_NAME,
               webrtc::ProtoToString(serverAddress.proto), "", webrtc::IceCandidateType::kRelay,
               typePreference(serverAddress.proto), static_cast<uint32_t>(serverPriority),
               serverUrl(), true);
}

// Unlike the URL in onAllocateError, this one shows the server's IP and never its host name.
std::string ReflectorPort::serverUrl() const {
    const webrtc::SocketAddress ip(serverAddress.address.ipaddr(), serverAddress.address.port());
    return "turn:" + ip.HostAsURIString() + ":" + ip.PortAsString() +
           "?transport=" + (serverAddress.proto == webrtc::PROTO_UDP ? "udp" : "tcp");
}

void ReflectorPort::onAllocateError(int code, const std::string& reason) {
    std::string localHost;
    int localPort = 0;
    const bool privateTcp = serverAddress.proto == webrtc::PROTO_TCP &&
                            isPrivateAddress(serverAddress.address.ipaddr());
    // Without a socket the report has an empty host and port 0. The same goes for TCP to a server
    // on a private address, where the local address is left out.
    if (socket && !privateTcp) {
        const webrtc::SocketAddress local = socket->GetLocalAddress();
        localHost = local.HostAsURIString();
        localPort = local.port();
    }
    // A server given as an IP has no host text here.
    const std::string host =
        serverAddress.address.HasHostname() ? serverAddress.address.hostname() : std::string();
    const std::string url = "turn:" + host + ":" + serverAddress.address.PortAsString() +
                            "?transport=" + webrtc::ProtoToString(serverAddress.proto);
    SendCandidateError(webrtc::IceCandidateErrorEvent(localHost, localPort, url, code, reason));
    ReportPortError();
}

webrtc::Connection* ReflectorPort::CreateConnection(const webrtc::Candidate& remoteCandidate,
                                                    webrtc::CandidateOrigin) {
    if (remoteCandidate.protocol() != webrtc::UDP_PROTOCOL_NAME) return nullptr;
    // Only peers on the same reflector can be reached, so the name must carry this server id. Its
    // suffix is not parsed until something is sent, and a bad one then makes SendTo return -1.
    if (!reflector::is_endpoint_name(remoteCandidate.address().hostname(), serverId)) {
        return nullptr;
    }
    // Endpoint names are announced with the server's port, so a different port cannot belong to
    // this server.
    if (remoteCandidate.address().port() != serverAddress.address.port()) return nullptr;
    if (portState == STATE_RECEIVEONLY) return nullptr;
    webrtc::Candidate candidate = remoteCandidate;
    if (serverAddress.proto == webrtc::PROTO_TCP) {
        candidate.address().SetResolvedIP(serverAddress.address.ipaddr());
    }
    // Index 0 is the local candidate that addRelayCandidate added.
    return AddOrReplaceConnection(std::make_unique<webrtc::ProxyConnection>(this, 0, candidate));
}

int ReflectorPort::SetOption(webrtc::Socket::Option option, int value) {
    // Remembered here because hellos build their own packet options and take the value from
    // StunDscpValue.
    if (option == webrtc::Socket::OPT_DSCP) dscpValue = value;
    // With no socket yet the option is stored and reported as a success. Setting it again replaces
    // the stored value.
    if (!socket) {
        pendingSocketOptions[option] = value;
        return 0;
    }
    return socket->SetOption(option, value);
}

int ReflectorPort::GetOption(webrtc::Socket::Option option, int* value) {
    if (socket) return socket->GetOption(option, value);
    // Until there is a socket, only options that were set earlier have a value; others give -1.
    auto it = pendingSocketOptions.find(option);
    if (it == pendingSocketOptions.end()) return -1;
    *value = it->second;
    return 0;
}

// Parses the suffix out of the host name once and remembers it, so further packets to that peer
// need only a map lookup. Names that fail are not stored, so each attempt parses and logs them
// again.
std::optional<uint32_t> ReflectorPort::destinationSuffix(const webrtc::SocketAddress& address) {
    const std::string& host = address.hostname();
    if (auto it = destinationSuffixes.find(host); it != destinationSuffixes.end()) {
        return it->second;
    }
    const reflector::ParsedEndpoint parsed = reflector::parse_endpoint_name(host, serverId);
    switch (parsed.status) {
        case reflector::ParsedEndpoint::Status::NotEndpoint:
            RTC_LOG(LS_ERROR) << ToString() << ": Discarding SendTo request with destination "
                              << address.ToString();
            return std::nullopt;
        case reflector::ParsedEndpoint::Status::BadSuffix:
            RTC_LOG(LS_ERROR) << ToString() << ": Discarding SendTo request with destination "
                              << address.ToString() << " (could not parse peer tag)";
            return std::nullopt;
        case reflector::ParsedEndpoint::Status::Ok:
            break;
    }
    destinationSuffixes.emplace(host, parsed.suffix);
    return parsed.suffix;
}

int ReflectorPort::SendTo(const void* data, size_t size, const webrtc::SocketAddress& address,
                          const webrtc::PacketOptions& options, bool) {
    const std::optional<uint32_t> suffix = destinationSuffix(address);
    if (!suffix) return -1;
    // The name is good but the port cannot send: its socket is not open yet, or the password gave
    // no tag.
    if (!socket || !peerTag) {
        error = ENOTCONN;
        return -1;
    }
    const std::vector<uint8_t> packet =
        reflector::encode_data_packet(*peerTag, *suffix, {static_cast<const uint8_t*>(data), size});
    webrtc::PacketOptions modified = options;
    modified.info_signaled_after_sent.packet_size_bytes = packet.size();
    // The overhead covers the header and the padding: a payload of 5 bytes in a packet of 32
    // counts as 27.
    modified.info_signaled_after_sent.turn_overhead_bytes = packet.size() - size;
    modified.info_signaled_after_sent.local_socket_address = socket->GetLocalAddress();
    modified.info_signaled_after_sent.remote_socket_address = serverAddress.address;
    // The server is the target whichever peer is meant, as the suffix inside the packet selects
    // the peer. A failed write is logged and kept in error, but the caller still gets the full
    // size, as with a packet lost on the way.
    if (socket->SendTo(packet.data(), packet.size(), serverAddress.address, modified) < 0) {
        error = socket->GetError();
        RTC_LOG(LS_VERBOSE) << ToString() << ": sending " << packet.size()
                            << " bytes to the reflector failed: " << error;
    }
    return static_cast<int>(size);
}

}  // namespace wrtc::interfaces
