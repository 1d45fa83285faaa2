// The allocator the kit uses: per network a UDP port (host and server-reflexive), a TCP port
// and relay ports, optionally over one shared UDP socket.
#pragma once

#include <memory>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/p2p/port_allocator.h"
#include "kit/p2p/relay_port_factory_interface.h"

namespace webrtc {

// Stores the network manager, socket factory and relay port factory as raw pointers and has no
// destructor that deletes them, so whoever supplies them must keep them alive for as long as the
// allocator and its sessions use them.
class BasicPortAllocator : public PortAllocator {
 public:
  // `relay_port_factory` null: the kit's TURN port.
  BasicPortAllocator(const Environment& env, NetworkManager* network_manager,
                     PacketSocketFactory* socket_factory, TurnCustomizer* customizer = nullptr,
                     RelayPortFactoryInterface* relay_port_factory = nullptr);

  const Environment& env() const { return env_; }
  NetworkManager* network_manager() const { return network_manager_; }
  PacketSocketFactory* socket_factory() const { return socket_factory_; }
  RelayPortFactoryInterface* relay_port_factory() const { return relay_port_factory_; }

 protected:
  std::unique_ptr<PortAllocatorSession> CreateSessionInternal(std::string_view content_name,
                                                              int component,
                                                              std::string_view ice_ufrag,
                                                              std::string_view ice_pwd) override;

 private:
  // Held by value, unlike the three pointers below.
  Environment env_;
  NetworkManager* network_manager_;
  PacketSocketFactory* socket_factory_;
  RelayPortFactoryInterface* relay_port_factory_;
};

class BasicPortAllocatorSession : public PortAllocatorSession {
 public:
  BasicPortAllocatorSession(BasicPortAllocator* allocator, std::string_view content_name,
                            int component, std::string_view ice_ufrag, std::string_view ice_pwd);
  ~BasicPortAllocatorSession() override;

  void StartGettingPorts() override;
  void StopGettingPorts() override;
  bool IsGettingPorts() override { return running_; }
  std::vector<Port*> ReadyPorts() const override;
  // Returns a copy, so a caller may keep or walk the list while later candidates are added to
  // candidates_.
  std::vector<Candidate> ReadyCandidates() const override { return candidates_; }
  bool CandidatesAllocationDone() const override;

 private:
  // Move-only because of the unique_ptr. When ports_ grows, the entries move but the Port objects
  // stay where they are, so a Port* handed out earlier remains good until its entry is removed.
  struct PortData {
    std::unique_ptr<Port> port;
    bool ready = false;
    bool done = false;
    // The shared socket it reads from, if any.
    AsyncPacketSocket* shared_socket = nullptr;
  };

  std::vector<const Network*> SelectNetworks();
  void AllocateOnNetwork(const Network* network);
  void AddPort(std::unique_ptr<Port> port, AsyncPacketSocket* shared_socket);
  void OnCandidateReady(Port* port, const Candidate& candidate);
  void OnPortDone(Port* port);
  void OnSharedSocketPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet);
  bool PassesFilter(const Candidate& candidate) const;
  void MaybeSignalDone();

  BasicPortAllocator* allocator_;
  TaskQueueBase* thread_ = nullptr;
  bool running_ = false;
  bool done_signaled_ = false;
  int networks_pending_ = 0;
  // Networks made up for "no adapter enumeration" (the default-route address).
  std::vector<std::unique_ptr<Network>> default_networks_;
  // Declared before ports_ on purpose: members are destroyed in reverse order, so the ports go
  // first and never outlive the shared socket they read from. Keep this order when adding members.
  std::vector<std::unique_ptr<AsyncPacketSocket>> shared_sockets_;
  std::vector<PortData> ports_;
  std::vector<Candidate> candidates_;
  // Last member, so it is destroyed first. Tasks guarded by its flag are then cancelled before the
  // ports, sockets and networks above go away.
  ScopedTaskSafety safety_;
};

}  // namespace webrtc
