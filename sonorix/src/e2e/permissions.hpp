// The rights a block's signer holds while the block's changes are applied.
#pragma once

#include <cstdint>

namespace sonorix::e2e {

class Permissions {
public:
    static constexpr std::uint32_t kAddUsers = 1;
    static constexpr std::uint32_t kRemoveUsers = 2;
    static constexpr std::uint32_t kSetValue = 4;
    // The only rights a group state can grant.
    static constexpr std::uint32_t kGrantable = kAddUsers | kRemoveUsers | kSetValue;
    // Added by the lookup, never granted: the signer is a participant of the current group.
    static constexpr std::uint32_t kParticipant = 0x40000000;

    constexpr Permissions() = default;
    constexpr explicit Permissions(std::uint32_t bits) : bits_(bits) {}

    constexpr std::uint32_t bits() const { return bits_; }
    constexpr bool may_add_users() const { return (bits_ & kAddUsers) != 0; }
    constexpr bool may_remove_users() const { return (bits_ & kRemoveUsers) != 0; }
    constexpr bool may_set_value() const { return (bits_ & kSetValue) != 0; }
    constexpr bool is_participant() const { return (bits_ & kParticipant) != 0; }
    constexpr bool may_change_shared_key() const {
        return is_participant() && (may_add_users() || may_remove_users());
    }

    bool operator==(const Permissions&) const = default;

private:
    std::uint32_t bits_ = 0;
};

}  // namespace sonorix::e2e
