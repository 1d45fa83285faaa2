/*
 * Gathers ICE candidates for one component by making UDP, TCP and relay ports on each chosen
 * network. StartGettingPorts() picks the networks and spreads them out in time,
 * AllocateOnNetwork() makes the ports, and AddPort() hooks up their signals and starts them.
 * Candidates that pass the filter are stored and announced, and one final signal goes out when no
 * network is pending and each port has completed or failed. With a shared socket, the session
 * receives the packets itself and passes them on to the right port.
 */
#include "kit/p2p/basic_port_allocator.h"

#include <algorithm>

#include "kit/base/logging.h"
#include "kit/p2p/tcp_port.h"
#include "kit/p2p/turn_port.h"
#include "kit/p2p/udp_port.h"

namespace webrtc {

BasicPortAllocator::BasicPortAllocator(const Environment& env, NetworkManager* network_manager,
                                       PacketSocketFactory* socket_factory, TurnCustomizer*,
                                       RelayPortFactoryInterface* relay_port_factory)
    : env_(env),
      network_manager_(network_manager),
      socket_factory_(socket_factory),
      relay_port_factory_(relay_port_factory) {}

std::unique_ptr<PortAllocatorSession> BasicPortAllocator::CreateSessionInternal(
    std::string_view content_name, int component, std::string_view ice_ufrag,
    std::string_view ice_pwd) {
  return std::make_unique<BasicPortAllocatorSession>(this, content_name, component, ice_ufrag,
                                                     ice_pwd);
}

BasicPortAllocatorSession::BasicPortAllocatorSession(BasicPortAllocator* allocator,
                                                     std::string_view content_name,
                                                     int component, std::string_view ice_ufrag,
                                                     std::string_view ice_pwd)
    : PortAllocatorSession(content_name, component, ice_ufrag, ice_pwd, allocator->flags()),
      allocator_(allocator) {}

BasicPortAllocatorSession::~BasicPortAllocatorSession() {
  // Ports first: they read from the shared sockets.
  ports_.clear();
  shared_sockets_.clear();
}

std::vector<const Network*> BasicPortAllocatorSession::SelectNetworks() {
  std::vector<const Network*> selected;
  const uint32_t flags = this->flags();
  NetworkManager* manager = allocator_->network_manager();
  if (flags & PORTALLOCATOR_DISABLE_ADAPTER_ENUMERATION) {
    for (int family : {AF_INET, AF_INET6}) {
      IPAddress ip;
      if (!manager->GetDefaultLocalAddress(family, &ip)) continue;
      auto network = std::make_unique<Network>("default", "default route", ip, 0,
                                               ADAPTER_TYPE_UNKNOWN);
      network->AddIP(ip);
      default_networks_.push_back(std::move(network));
    }
    for (const auto& n : default_networks_) selected.push_back(n.get());
  } else {
    manager->StartUpdating();
    selected = manager->GetNetworks();
  }
  // Networks without an address go first, since there would be nothing to bind to. IPv6 needs its
  // own flag, and on Wi-Fi a second one as well; other networks pass this step.
  std::erase_if(selected, [flags](const Network* n) {
    if (n->GetIPs().empty()) return true;
    if (n->family() != AF_INET6) return false;
    if (!(flags & PORTALLOCATOR_ENABLE_IPV6)) return true;
    return n->type() == ADAPTER_TYPE_WIFI && !(flags & PORTALLOCATOR_ENABLE_IPV6_ON_WIFI);
  });
  if (flags & PORTALLOCATOR_DISABLE_COSTLY_NETWORKS) {
    std::erase_if(selected, [](const Network* n) { return n->type() == ADAPTER_TYPE_CELLULAR; });
  }
  return selected;
}

void BasicPortAllocatorSession::StartGettingPorts() {
  // A second call while gathering is under way does nothing.
  if (running_) return;
  running_ = true;
  thread_ = TaskQueueBase::Current();
  const std::vector<const Network*> networks = SelectNetworks();
  if (networks.empty()) RTC_LOG(LS_WARNING) << "No networks to gather candidates on";
  // Set to the full count before the loop, because AllocateOnNetwork() ends with a check for
  // completion and the first network would otherwise look like the last.
  networks_pending_ = static_cast<int>(networks.size());
  for (size_t i = 0; i < networks.size(); ++i) {
    const Network* network = networks[i];
    if (i == 0) {
      AllocateOnNetwork(network);
    } else {
      // Network i starts after i steps: with a step of 50 ms, the second waits 50 ms and the third
      // 100 ms. SafeTask drops the task once the session is gone, and the running_ test drops it
      // after StopGettingPorts().
      thread_->PostDelayedTask(SafeTask(safety_.flag(), [this, network] {
                                 if (running_) AllocateOnNetwork(network);
                               }),
                               TimeDelta::Millis(allocator_->step_delay() * static_cast<int>(i)));
    }
  }
  // With no networks nothing else would run the check; the port list is then empty, so completion
  // is signaled at once.
  MaybeSignalDone();
}

// Ports already made are kept. Delayed networks no longer start, and CandidatesAllocationDone()
// returns false from here on.
void BasicPortAllocatorSession::StopGettingPorts() { running_ = false; }

void BasicPortAllocatorSession::AllocateOnNetwork(const Network* network) {
  --networks_pending_;
  const uint32_t flags = this->flags();
  PortParametersRef args{&allocator_->env(), thread_, allocator_->socket_factory(), network,
                         ice_ufrag(), ice_pwd()};
  const uint16_t min_port = allocator_->min_port();
  const uint16_t max_port = allocator_->max_port();

  AsyncPacketSocket* shared = nullptr;
  if (flags & PORTALLOCATOR_ENABLE_SHARED_SOCKET) {
    // If the socket can't be made, shared stays null and the ports below open sockets of their
    // own.
    auto socket = allocator_->socket_factory()->CreateUdpSocket(
        SocketAddress(network->GetBestIP(), 0), min_port, max_port);
    if (socket) {
      shared = socket.get();
      // The receive callback goes to the session and not to a port, since the UDP port and several
      // relay ports may use this one socket.
      shared->RegisterReceivedPacketCallback(
          [this](AsyncPacketSocket* s, const ReceivedIpPacket& p) { OnSharedSocketPacket(s, p); });
      shared_sockets_.push_back(std::move(socket));
    }
  }

  if (!(flags & PORTALLOCATOR_DISABLE_UDP)) {
    std::unique_ptr<UDPPort> udp =
        shared ? UDPPort::Create(args, shared) : UDPPort::Create(args, min_port, max_port);
    if (udp) {
      // Must come before AddPort(), which calls PrepareAddress() and so starts the port.
      if (!(flags & PORTALLOCATOR_DISABLE_STUN)) udp->set_server_addresses(allocator_->stun_servers());
      AddPort(std::move(udp), shared);
    }
  }
  if (!(flags & PORTALLOCATOR_DISABLE_TCP)) {
    // TCP ports do not use the shared socket; the null recorded here keeps them out of
    // OnSharedSocketPacket().
    if (auto tcp = TCPPort::Create(args, min_port, max_port)) AddPort(std::move(tcp), nullptr);
  }
  if (!(flags & PORTALLOCATOR_DISABLE_RELAY)) {
    for (const RelayServerConfig& config : allocator_->turn_servers()) {
      // Each server address gets a port of its own, so a config listing a UDP and a TCP address
      // yields two.
      for (const ProtocolAddress& server : config.ports) {
        if (server.proto == PROTO_UDP && (flags & PORTALLOCATOR_DISABLE_UDP_RELAY)) continue;
        CreateRelayPortArgs relay_args;
        relay_args.env = &allocator_->env();
        relay_args.network_thread = thread_;
        relay_args.socket_factory = allocator_->socket_factory();
        relay_args.network = network;
        relay_args.server_address = &server;
        relay_args.config = &config;
        relay_args.username = ice_ufrag();
        relay_args.password = ice_pwd();
        relay_args.turn_customizer = allocator_->turn_customizer();
        relay_args.relative_priority = config.priority;
        // Only relays reached over UDP can use the shared UDP socket.
        AsyncPacketSocket* relay_shared = server.proto == PROTO_UDP ? shared : nullptr;
        std::unique_ptr<Port> port;
        if (RelayPortFactoryInterface* factory = allocator_->relay_port_factory()) {
          port = relay_shared ? factory->Create(relay_args, relay_shared)
                              : factory->Create(relay_args, min_port, max_port);
        } else {
          port = relay_shared ? TurnPort::Create(relay_args, relay_shared)
                              : TurnPort::Create(relay_args, min_port, max_port);
        }
        if (port) AddPort(std::move(port), relay_shared);
      }
    }
  }
  // Needed when no port could be made on this network, as no OnPortDone() would then follow to run
  // the check.
  MaybeSignalDone();
}

void BasicPortAllocatorSession::AddPort(std::unique_ptr<Port> port,
                                        AsyncPacketSocket* shared_socket) {
  // Taken before the move into ports_ below, after which port is null.
  Port* raw = port.get();
  raw->set_content_name(content_name());
  raw->SetIceParameters(component(), ice_ufrag(), ice_pwd());
  raw->SignalCandidateReady.AddReceiver(
      this, [this](Port* p, const Candidate& c) { OnCandidateReady(p, c); });
  raw->SignalPortComplete.AddReceiver(this, [this](Port* p) { OnPortDone(p); });
  // A failed port counts as done too, or it would hold back the final signal for good.
  raw->SignalPortError.AddReceiver(this, [this](Port* p) { OnPortDone(p); });
  raw->SignalCandidateError.AddReceiver(this, [this](Port*, const IceCandidateErrorEvent& e) {
    SignalCandidateError.Send(this, e);
  });
  ports_.push_back(PortData{std::move(port), false, false, shared_socket});
  // Comes last because a port may signal during this call, and the handlers look it up in ports_.
  raw->PrepareAddress();
}

// Maps the candidate type to one bit of the filter. With only CF_RELAY set, for example, host and
// reflexive candidates are held back.
bool BasicPortAllocatorSession::PassesFilter(const Candidate& c) const {
  const uint32_t filter = allocator_->candidate_filter();
  if (c.is_relay()) return filter & CF_RELAY;
  if (c.is_stun() || c.is_prflx()) return filter & CF_REFLEXIVE;
  return filter & CF_HOST;
}

void BasicPortAllocatorSession::OnCandidateReady(Port* port, const Candidate& candidate) {
  // A filtered candidate is neither stored nor announced and does not make its port ready, so a
  // port with no passing candidate stays out of ReadyPorts().
  if (!PassesFilter(candidate)) return;
  for (PortData& data : ports_) {
    if (data.port.get() != port) continue;
    if (!data.ready) {
      data.ready = true;
      // Sent once per port, ahead of the port's first announced candidate.
      SignalPortReady.Send(this, port);
    }
  }
  candidates_.push_back(candidate);
  SignalCandidatesReady.Send(this, {candidate});
}

void BasicPortAllocatorSession::OnPortDone(Port* port) {
  for (PortData& data : ports_) {
    if (data.port.get() == port) data.done = true;
  }
  MaybeSignalDone();
}

bool BasicPortAllocatorSession::CandidatesAllocationDone() const {
  if (!running_ || networks_pending_ > 0) return false;
  // True for an empty list as well, so networks that gave no ports still count as finished.
  return std::all_of(ports_.begin(), ports_.end(), [](const PortData& d) { return d.done; });
}

void BasicPortAllocatorSession::MaybeSignalDone() {
  if (done_signaled_ || !CandidatesAllocationDone()) return;
  // Set before sending, so a receiver that leads back here does not trigger a second signal.
  done_signaled_ = true;
  SignalCandidatesAllocationDone.Send(this);
}

std::vector<Port*> BasicPortAllocatorSession::ReadyPorts() const {
  std::vector<Port*> ready;
  for (const PortData& d : ports_) {
    if (d.ready) ready.push_back(d.port.get());
  }
  return ready;
}

void BasicPortAllocatorSession::OnSharedSocketPacket(AsyncPacketSocket* socket,
                                                     const ReceivedIpPacket& packet) {
  // Relay ports claim their servers' packets; everything else is the UDP port's.
  Port* fallback = nullptr;
  // AllocateOnNetwork() adds the UDP port ahead of the relay ports, so it is only remembered here;
  // handing it the packet at once would keep the relay ports from being asked.
  for (PortData& d : ports_) {
    if (d.shared_socket != socket) continue;
    if (d.port->Type() == IceCandidateType::kHost) {
      fallback = d.port.get();
    } else if (d.port->CanHandleIncomingPacketsFrom(packet.source_address())) {
      // A relay port that knows the sender may still decline the packet, and the search then goes
      // on.
      if (d.port->HandleIncomingPacket(socket, packet)) return;
    }
  }
  if (fallback) fallback->HandleIncomingPacket(socket, packet);
}

}  // namespace webrtc
