/*
 * Turns the interfaces reported by getifaddrs into Network objects and finds the local address of
 * the default route. StartUpdating() filters the addresses, groups them by Network::key() in a
 * temporary map, then merges that map into networks_, which never shrinks, and rebuilds active_ as
 * pointers into it. GetNetworks() returns that last result, so it is empty until StartUpdating()
 * has run. GetDefaultLocalAddress() does not use the list; outside loopback mode it asks the
 * kernel on each call.
 */
#include "kit/net/network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kit/net/socket_address.h"

namespace webrtc {
namespace {

constexpr uint16_t kNetworkCostMin = 0;
constexpr uint16_t kNetworkCostLow = 10;
constexpr uint16_t kNetworkCostVpn = 50;
constexpr uint16_t kNetworkCostHigh = 900;
constexpr uint16_t kNetworkCostUnknown = 999;
// A routable address used only to ask the kernel for the default route; nothing is sent.
constexpr char kPublicIPv4[] = "8.8.8.8";
constexpr char kPublicIPv6[] = "2001:4860:4860::8888";
constexpr int kDiscardPort = 53;

// The first match wins: the loopback flag, then the wireless directory in sysfs, then the name.
// Whatever is left counts as Ethernet, so this function never yields the cellular type.
AdapterType AdapterTypeOf(const std::string& name, unsigned flags) {
  if (flags & IFF_LOOPBACK) return ADAPTER_TYPE_LOOPBACK;
  struct stat st;
  if (stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0) return ADAPTER_TYPE_WIFI;
  for (const char* vpn : {"tun", "tap", "wg", "ppp", "ipsec"}) {
    // rfind with position 0 is a prefix test: "tun0" matches, "mytun" does not.
    if (name.rfind(vpn, 0) == 0) return ADAPTER_TYPE_VPN;
  }
  return ADAPTER_TYPE_ETHERNET;
}

int PrefixLength(const sockaddr* mask) {
  SocketAddress m;
  if (!mask || !m.FromSockAddr(mask, sizeof(sockaddr_in6))) return 0;
  int bits = 0;
  for (size_t i = 0; i < m.ipaddr().Size(); ++i) bits += __builtin_popcount(m.ipaddr().bytes()[i]);
  return bits;
}

}  // namespace

bool LoopbackOnly() {
  const char* value = std::getenv(kLoopbackOnlyEnv);
  return value && std::strcmp(value, "1") == 0;
}

Network::Network(std::string name, std::string description, const IPAddress& prefix,
                 int prefix_length, AdapterType type)
    : name_(std::move(name)),
      description_(std::move(description)),
      prefix_(prefix),
      prefix_length_(prefix_length),
      type_(type) {}

std::string Network::key() const {
  return name_ + "%" + prefix_.ToString() + "/" + std::to_string(prefix_length_);
}

IPAddress Network::GetBestIP() const { return ips_.empty() ? IPAddress() : ips_.front(); }

uint16_t Network::GetCost() const {
  switch (type_) {
    case ADAPTER_TYPE_ETHERNET:
    case ADAPTER_TYPE_LOOPBACK:
      return kNetworkCostMin;
    case ADAPTER_TYPE_WIFI:
      return kNetworkCostLow;
    case ADAPTER_TYPE_VPN:
      return kNetworkCostVpn;
    case ADAPTER_TYPE_CELLULAR:
      return kNetworkCostHigh;
    default:
      return kNetworkCostUnknown;
  }
}

// The order is not simply that of GetCost(): loopback costs as little as Ethernet but ranks below
// Wi-Fi here.
int Network::preference() const {
  switch (type_) {
    case ADAPTER_TYPE_ETHERNET:
      return 4;
    case ADAPTER_TYPE_WIFI:
      return 3;
    case ADAPTER_TYPE_LOOPBACK:
      return 2;
    case ADAPTER_TYPE_VPN:
      return 1;
    default:
      return 0;
  }
}

std::string Network::ToString() const {
  return "Net[" + name_ + ":" + prefix_.ToString() + "/" + std::to_string(prefix_length_) + ":" +
         AdapterTypeToString(type_) + ":id=" + std::to_string(id_) + "]";
}

std::vector<const Network*> NetworkManager::GetAnyAddressNetworks() {
  // Built on the first call and kept, so the returned pointers stay valid as long as the manager.
  if (any_networks_.empty()) {
    for (int family : {AF_INET, AF_INET6}) {
      auto network = std::make_unique<Network>("any", "any", GetAnyIP(family), 0,
                                               ADAPTER_TYPE_ANY);
      network->AddIP(GetAnyIP(family));
      any_networks_.push_back(std::move(network));
    }
  }
  std::vector<const Network*> out;
  for (const auto& n : any_networks_) out.push_back(n.get());
  return out;
}

bool NetworkManager::GetDefaultLocalAddress(int, IPAddress*) const { return false; }

BasicNetworkManager::BasicNetworkManager() : loopback_only_(LoopbackOnly()) {}

void BasicNetworkManager::StartUpdating() {
  ifaddrs* list = nullptr;
  // On failure the previous list stays in place and nothing is signalled.
  if (getifaddrs(&list) != 0) return;
  std::map<std::string, std::unique_ptr<Network>> found;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const bool loopback = ifa->ifa_flags & IFF_LOOPBACK;
    // Exactly one kind passes: loopback interfaces in loopback-only mode, the others otherwise.
    if (loopback != loopback_only_) continue;
    SocketAddress address;
    if (!address.FromSockAddr(ifa->ifa_addr, family == AF_INET ? sizeof(sockaddr_in)
                                                               : sizeof(sockaddr_in6))) {
      continue;
    }
    const IPAddress ip = address.ipaddr();
    if (IPIsLinkLocal(ip) || IPIsAny(ip)) continue;
    const int prefix_length = PrefixLength(ifa->ifa_netmask);
    const IPAddress prefix = TruncateIP(ip, prefix_length);
    const std::string name = ifa->ifa_name;
    auto network = std::make_unique<Network>(name, name, prefix, prefix_length,
                                             AdapterTypeOf(name, ifa->ifa_flags));
    auto [it, inserted] = found.emplace(network->key(), std::move(network));
    it->second->AddIP(ip);
  }
  freeifaddrs(list);

  // Network objects stay put for the manager's lifetime: ports keep pointers to them.
  bool changed = false;
  std::vector<const Network*> active;
  for (auto& entry : found) {
    const std::string& key = entry.first;
    auto& network = entry.second;
    auto it = std::find_if(networks_.begin(), networks_.end(),
                           [&key](const auto& n) { return n->key() == key; });
    if (it == networks_.end()) {
      // Numbered on first sight only; a network that goes away and returns is found by its key and
      // keeps its id.
      network->set_id(next_id_++);
      networks_.push_back(std::move(network));
      active.push_back(networks_.back().get());
      changed = true;
      continue;
    }
    // The comparison is order-sensitive, which matters because GetBestIP() takes the first
    // address.
    if ((*it)->GetIPs() != network->GetIPs()) {
      (*it)->SetIPs(network->GetIPs());
      changed = true;
    }
    active.push_back(it->get());
  }
  if (active.size() != active_.size()) changed = true;
  active_ = std::move(active);
  // Sent after active_ is replaced, so a receiver that calls GetNetworks() sees the new list.
  if (changed) SignalNetworksChanged.Send();
}

std::vector<const Network*> BasicNetworkManager::GetNetworks() const { return active_; }

bool BasicNetworkManager::GetDefaultLocalAddress(int family, IPAddress* address) const {
  if (loopback_only_) {
    *address = GetLoopbackIP(family);
    return true;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a UDP socket only picks a route; it sends nothing.
  SocketAddress target(family == AF_INET ? kPublicIPv4 : kPublicIPv6, kDiscardPort);
  sockaddr_storage ss;
  const socklen_t len = target.ToSockAddrStorage(&ss);
  // Fails when the kernel has no route for this family, which becomes the false result.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (ok) {
    socklen_t local_len = sizeof(ss);
    // After the connect, the socket's own address is the source address the kernel chose for that
    // route.
    ok = getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &local_len) == 0;
    SocketAddress local;
    ok = ok && local.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), local_len);
    if (ok) *address = local.ipaddr();
  }
  ::close(fd);
  return ok;
}

}  // namespace webrtc
