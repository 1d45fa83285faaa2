// The group-state chain and verification broadcast records of the conference end-to-end schema.
// Constructor ids, field order and encodings are fixed by the service and by peers' clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tl/tl_reader.hpp"
#include "tl/tl_types.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e::chain {

using tl::Bytes;
using tl::Int256;
using tl::Int512;

// The two permission bools are stored unpacked and flags() derives the word from them, so a
// permission is changed through its bool. With may_remove_users alone set the word is 2, with both
// set it is 3.
struct GroupParticipant {
    // Marks the record in boxed form. A bare record carries no id, so whoever reads one must
    // already know its type from the context.
    static constexpr std::uint32_t kId = 0x18f3971f;

    std::int64_t user_id = 0;
    Int256 public_key{};
    bool may_add_users = false;
    bool may_remove_users = false;
    std::int32_t version = 0;

    // Bit 0: may add users; bit 1: may remove users.
    std::int32_t flags() const;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static GroupParticipant fetch(tl::TlReader& reader);
    static GroupParticipant fetch_boxed(tl::TlReader& reader);
    bool operator==(const GroupParticipant&) const = default;
};

struct GroupState {
    static constexpr std::uint32_t kId = 0x1ddc7584;

    // Order counts: equality compares element by element, so the same participants in another
    // order make a different state. The type itself neither sorts them nor rejects a repeated
    // user_id.
    std::vector<GroupParticipant> participants;
    // Held as one raw word, unlike a participant's permissions, so no bit is lost by unpacking it
    // into bools.
    std::int32_t non_participant_permissions = 0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static GroupState fetch(tl::TlReader& reader);
    static GroupState fetch_boxed(tl::TlReader& reader);
    bool operator==(const GroupState&) const = default;
};

// The default value means that no shared key is in force.
struct SharedKey {
    static constexpr std::uint32_t kId = 0x8a847e7f;

    Int256 ephemeral_public_key{};
    // A std::string can hold zero bytes, so take the length from size() and never from a C string.
    std::string encrypted_shared_key;
    std::vector<std::int64_t> destination_user_ids;
    // A vector of its own: the type does not tie its length to that of destination_user_ids, so
    // code that walks both together has to compare the sizes first.
    std::vector<Bytes> destination_headers;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static SharedKey fetch(tl::TlReader& reader);
    static SharedKey fetch_boxed(tl::TlReader& reader);
    bool operator==(const SharedKey&) const = default;
};

struct ChangeNoop {
    static constexpr std::uint32_t kId = 0xdeb4a41b;

    Int256 value{};

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static ChangeNoop fetch(tl::TlReader& reader);
    static ChangeNoop fetch_boxed(tl::TlReader& reader);
    bool operator==(const ChangeNoop&) const = default;
};

// Key and value have the same type, so swapping them still compiles but changes the meaning of the
// bytes. An empty value is still a value here, as the record has no separate mark for absence.
struct ChangeSetValue {
    static constexpr std::uint32_t kId = 0xfe0139cc;

    Bytes key;
    Bytes value;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static ChangeSetValue fetch(tl::TlReader& reader);
    static ChangeSetValue fetch_boxed(tl::TlReader& reader);
    bool operator==(const ChangeSetValue&) const = default;
};

// Its only field is written boxed even in the change's bare form.
struct ChangeSetGroupState {
    static constexpr std::uint32_t kId = 0x2cf17146;

    // Because the state is boxed inside the change, a boxed change begins with two ids in a row:
    // 0x2cf17146 for the change, then 0x1ddc7584 for the state.
    GroupState group_state;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static ChangeSetGroupState fetch(tl::TlReader& reader);
    static ChangeSetGroupState fetch_boxed(tl::TlReader& reader);
    bool operator==(const ChangeSetGroupState&) const = default;
};

// Its only field is written boxed even in the change's bare form.
struct ChangeSetSharedKey {
    static constexpr std::uint32_t kId = 0x987a2158;

    // A boxed change begins with 0x987a2158 and then the key's own id, 0x8a847e7f. Holding a
    // default SharedKey here expresses that no shared key is in force.
    SharedKey shared_key;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static ChangeSetSharedKey fetch(tl::TlReader& reader);
    static ChangeSetSharedKey fetch_boxed(tl::TlReader& reader);
    bool operator==(const ChangeSetSharedKey&) const = default;
};

// One change of a block; the default is a no-op with 32 zero bytes.
struct Change {
    // ChangeNoop stands first because a variant defaults to its first alternative; reordering the
    // list would change what a default Change means.
    std::variant<ChangeNoop, ChangeSetValue, ChangeSetGroupState, ChangeSetSharedKey> value;

    // There is no bare form and no kId on Change itself: the id of the alternative held is what
    // tells a reader which fields follow.
    void store_boxed(tl::TlWriter& writer) const;
    static Change fetch_boxed(tl::TlReader& reader);
    bool operator==(const Change&) const = default;
};

// Both optional parts are announced by flags(): a group state alone gives 1, a shared key alone
// gives 2, both give 3.
struct StateProof {
    static constexpr std::uint32_t kId = 0xd6b679e6;

    Int256 trie_hash{};
    std::optional<GroupState> group_state;
    // An empty optional and a default SharedKey are different values. The first clears bit 1; the
    // second sets it and carries a record that says no shared key is in force.
    std::optional<SharedKey> shared_key;

    // Bit 0: group state present; bit 1: shared key present.
    std::int32_t flags() const;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static StateProof fetch(tl::TlReader& reader);
    static StateProof fetch_boxed(tl::TlReader& reader);
    bool operator==(const StateProof&) const = default;
};

struct Block {
    static constexpr std::uint32_t kId = 0x639a3db6;

    Int512 signature{};
    Int256 previous_block_hash{};
    // The sequence is part of the block's value, so two blocks with the same changes in a
    // different order compare unequal.
    std::vector<Change> changes;
    std::int32_t height = 0;
    StateProof state_proof;
    // Presence decides the flag, not content: a key of all zeros still gives flags() 1, while an
    // empty optional gives 0.
    std::optional<Int256> signer_public_key;

    // Bit 0: signer public key present.
    std::int32_t flags() const;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static Block fetch(tl::TlReader& reader);
    static Block fetch_boxed(tl::TlReader& reader);
    bool operator==(const Block&) const = default;
};

// Has the same field types in the same order as GroupBroadcastNonceReveal, so the bare bytes of
// the two cannot be told apart; the constructor id does that.
struct GroupBroadcastNonceCommit {
    static constexpr std::uint32_t kId = 0xd1512ae7;

    Int512 signature{};
    std::int64_t user_id = 0;
    std::int32_t chain_height = 0;
    Int256 chain_hash{};
    Int256 nonce_hash{};

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static GroupBroadcastNonceCommit fetch(tl::TlReader& reader);
    static GroupBroadcastNonceCommit fetch_boxed(tl::TlReader& reader);
    bool operator==(const GroupBroadcastNonceCommit&) const = default;
};

struct GroupBroadcastNonceReveal {
    static constexpr std::uint32_t kId = 0x83f4f9d8;

    Int512 signature{};
    std::int64_t user_id = 0;
    std::int32_t chain_height = 0;
    Int256 chain_hash{};
    // Sits where the commit record holds nonce_hash and has the same type, so the compiler will
    // not notice if one is passed for the other.
    Int256 nonce{};

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static GroupBroadcastNonceReveal fetch(tl::TlReader& reader);
    static GroupBroadcastNonceReveal fetch_boxed(tl::TlReader& reader);
    bool operator==(const GroupBroadcastNonceReveal&) const = default;
};

// A verification message; the default is a commit of all zeros.
struct GroupBroadcast {
    // The alternative held, not a field, says which kind of message this is. Check it before
    // reading, since std::get on the other one throws.
    std::variant<GroupBroadcastNonceCommit, GroupBroadcastNonceReveal> value;

    void store_boxed(tl::TlWriter& writer) const;
    static GroupBroadcast fetch_boxed(tl::TlReader& reader);
    bool operator==(const GroupBroadcast&) const = default;
};

}  // namespace sonorix::e2e::chain
