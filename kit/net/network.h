// The machine's networks (one per interface and address family) and the manager that lists
// them for the port allocator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/net/adapter_type.h"
#include "kit/net/callback_list.h"
#include "kit/net/ip_address.h"

namespace webrtc {

// The environment switch that limits the networks to loopback (tests run this way).
inline constexpr char kLoopbackOnlyEnv[] = "SONORIX_LOOPBACK_ONLY";

class Network {
 public:
  Network(std::string name, std::string description, const IPAddress& prefix, int prefix_length,
          AdapterType type);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const IPAddress& prefix() const { return prefix_; }
  int prefix_length() const { return prefix_length_; }
  int family() const { return prefix_.family(); }
  AdapterType type() const { return type_; }
  // "name%prefix/length": what identifies a network across enumerations.
  std::string key() const;

  const std::vector<IPAddress>& GetIPs() const { return ips_; }
  void AddIP(const IPAddress& ip) { ips_.push_back(ip); }
  void SetIPs(std::vector<IPAddress> ips) { ips_ = std::move(ips); }
  // The address ICE binds on this network (the first one).
  IPAddress GetBestIP() const;

  uint16_t id() const { return id_; }
  void set_id(uint16_t id) { id_ = id; }
  // The cost peers see in candidates: 0 for wired and loopback, 10 for Wi-Fi, 50 for VPN,
  // 900 for cellular, 999 when unknown.
  uint16_t GetCost() const;
  // Ranks networks for candidate priorities; higher is preferred.
  int preference() const;
  std::string ToString() const;

 private:
  std::string name_;
  std::string description_;
  IPAddress prefix_;
  int prefix_length_;
  AdapterType type_;
  std::vector<IPAddress> ips_;
  uint16_t id_ = 0;
};

class NetworkManager {
 public:
  virtual ~NetworkManager() = default;
  // Enumerates now; SignalNetworksChanged fires when the list differs from the last one.
  virtual void StartUpdating() = 0;
  virtual void StopUpdating() = 0;
  virtual std::vector<const Network*> GetNetworks() const = 0;
  // One network per family whose address is the wildcard (for "no adapter enumeration").
  virtual std::vector<const Network*> GetAnyAddressNetworks();
  // The source address of the default route; false when there is none.
  virtual bool GetDefaultLocalAddress(int family, IPAddress* address) const;

  CallbackList<> SignalNetworksChanged;

 private:
  std::vector<std::unique_ptr<Network>> any_networks_;
};

// Lists interfaces with getifaddrs. Loopback interfaces are skipped unless
// SONORIX_LOOPBACK_ONLY=1, which offers only them.
class BasicNetworkManager : public NetworkManager {
 public:
  BasicNetworkManager();
  void StartUpdating() override;
  void StopUpdating() override {}
  std::vector<const Network*> GetNetworks() const override;
  bool GetDefaultLocalAddress(int family, IPAddress* address) const override;

 private:
  bool loopback_only_;
  // Every network ever seen; `active_` lists those present at the last enumeration.
  std::vector<std::unique_ptr<Network>> networks_;
  std::vector<const Network*> active_;
  uint16_t next_id_ = 1;
};

// True when SONORIX_LOOPBACK_ONLY is set to "1".
bool LoopbackOnly();

}  // namespace webrtc
