/*
 * Converts the records of the end-to-end call chain (blocks, their changes, state proofs and the
 * nonce broadcasts) to and from TL binary form. Each record's store writes its fields in a fixed
 * order and its fetch reads them back in the same order, so the two must be changed together. The
 * boxed variants hand the record to shared helpers, which is how one record is nested inside
 * another, down from a block to its changes and state proof. Where a record has optional parts or
 * yes/no fields, an integer of flag bits is worked out from the fields on writing and tested on
 * reading.
 */
#include "tl/e2e_chain_schema.hpp"

#include "tl/tl_boxed.hpp"

namespace sonorix::e2e::chain {
namespace {

// Each bit belongs to one record's flags, which is why the values repeat: 1 is may_add_users in a
// participant, the group state in a state proof and the signer key in a block. They are part of
// the encoded form, so a changed value makes data written before it read differently.
constexpr std::int32_t kMayAddUsersBit = 1;
constexpr std::int32_t kMayRemoveUsersBit = 2;
constexpr std::int32_t kProofGroupStateBit = 1;
constexpr std::int32_t kProofSharedKeyBit = 2;
constexpr std::int32_t kBlockSignerKeyBit = 1;

}  // namespace

// Packs the two permissions into one integer: add alone gives 1, remove alone 2, both 3, neither
// 0.
std::int32_t GroupParticipant::flags() const {
    return (may_add_users ? kMayAddUsersBit : 0) | (may_remove_users ? kMayRemoveUsersBit : 0);
}

// Writes the bare body: 8 bytes of user id, 32 of key, 4 of flags and 4 of version, 48 in all.
void GroupParticipant::store(tl::TlWriter& writer) const {
    writer.store_int64(user_id);
    writer.store_int256(public_key);
    writer.store_int32(flags());
    writer.store_int32(version);
}

void GroupParticipant::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

// Reads one field per statement because each read moves the reader on; the order must stay that of
// store.
GroupParticipant GroupParticipant::fetch(tl::TlReader& reader) {
    GroupParticipant participant;
    participant.user_id = reader.fetch_int64();
    participant.public_key = reader.fetch_int256();
    const std::int32_t flags = reader.fetch_int32();
    // Only the two known bits are kept. Flags of 5 (binary 101) give may_add_users alone, and
    // storing that participant again writes 1.
    participant.may_add_users = (flags & kMayAddUsersBit) != 0;
    participant.may_remove_users = (flags & kMayRemoveUsersBit) != 0;
    participant.version = reader.fetch_int32();
    return participant;
}

GroupParticipant GroupParticipant::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<GroupParticipant>(reader);
}

void GroupState::store(tl::TlWriter& writer) const {
    tl::store_boxed_vector(writer, participants);
    // Written as the plain integer held in the field; unlike a participant's permissions, it is
    // not split into booleans here.
    writer.store_int32(non_participant_permissions);
}

void GroupState::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

GroupState GroupState::fetch(tl::TlReader& reader) {
    GroupState state;
    state.participants = tl::fetch_boxed_vector<GroupParticipant>(reader);
    state.non_participant_permissions = reader.fetch_int32();
    return state;
}

GroupState GroupState::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<GroupState>(reader);
}

void SharedKey::store(tl::TlWriter& writer) const {
    writer.store_int256(ephemeral_public_key);
    writer.store_string(encrypted_shared_key);
    // The two lists use the vector helper that takes a function for each element, since ids and
    // byte strings are plain values without a store method of their own. The ids come first, then
    // the headers.
    tl::store_vector(writer, destination_user_ids,
                     [](tl::TlWriter& w, std::int64_t id) { w.store_int64(id); });
    tl::store_vector(writer, destination_headers,
                     [](tl::TlWriter& w, const Bytes& header) { w.store_bytes(header); });
}

void SharedKey::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

SharedKey SharedKey::fetch(tl::TlReader& reader) {
    SharedKey key;
    key.ephemeral_public_key = reader.fetch_int256();
    key.encrypted_shared_key = reader.fetch_string();
    key.destination_user_ids =
        tl::fetch_vector<std::int64_t>(reader, [](tl::TlReader& r) { return r.fetch_int64(); });
    key.destination_headers =
        tl::fetch_vector<Bytes>(reader, [](tl::TlReader& r) { return r.fetch_bytes(); });
    return key;
}

SharedKey SharedKey::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<SharedKey>(reader);
}

void ChangeNoop::store(tl::TlWriter& writer) const {
    writer.store_int256(value);
}

void ChangeNoop::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

ChangeNoop ChangeNoop::fetch(tl::TlReader& reader) {
    return ChangeNoop{reader.fetch_int256()};
}

ChangeNoop ChangeNoop::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<ChangeNoop>(reader);
}

void ChangeSetValue::store(tl::TlWriter& writer) const {
    writer.store_bytes(key);
    writer.store_bytes(value);
}

void ChangeSetValue::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

ChangeSetValue ChangeSetValue::fetch(tl::TlReader& reader) {
    ChangeSetValue change;
    change.key = reader.fetch_bytes();
    change.value = reader.fetch_bytes();
    return change;
}

ChangeSetValue ChangeSetValue::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<ChangeSetValue>(reader);
}

// The group state goes in boxed even in this record's bare form, so fetch has to read it with
// fetch_boxed.
void ChangeSetGroupState::store(tl::TlWriter& writer) const {
    group_state.store_boxed(writer);
}

void ChangeSetGroupState::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

ChangeSetGroupState ChangeSetGroupState::fetch(tl::TlReader& reader) {
    return ChangeSetGroupState{GroupState::fetch_boxed(reader)};
}

ChangeSetGroupState ChangeSetGroupState::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<ChangeSetGroupState>(reader);
}

// Nests the key in its boxed form, as ChangeSetGroupState does with its state.
void ChangeSetSharedKey::store(tl::TlWriter& writer) const {
    shared_key.store_boxed(writer);
}

void ChangeSetSharedKey::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

ChangeSetSharedKey ChangeSetSharedKey::fetch(tl::TlReader& reader) {
    return ChangeSetSharedKey{SharedKey::fetch_boxed(reader)};
}

ChangeSetSharedKey ChangeSetSharedKey::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<ChangeSetSharedKey>(reader);
}

// A change has no bare form: its content can be one of several records, and the reader needs the
// boxed form to tell which one follows.
void Change::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

Change Change::fetch_boxed(tl::TlReader& reader) {
    // The kinds are listed here apart from the variant's own type, so a new kind of change must be
    // added to this list too.
    return Change{tl::fetch_variant<decltype(Change::value), ChangeNoop, ChangeSetValue,
                                    ChangeSetGroupState, ChangeSetSharedKey>(reader)};
}

// Derived from which parts are set, so the flags always agree with what store writes after them.
// With only a shared key they are 2, with both parts 3.
std::int32_t StateProof::flags() const {
    return (group_state ? kProofGroupStateBit : 0) | (shared_key ? kProofSharedKeyBit : 0);
}

void StateProof::store(tl::TlWriter& writer) const {
    writer.store_int32(flags());
    writer.store_int256(trie_hash);
    // Optional parts follow the hash, group state before shared key. A part that is not set takes
    // no bytes; only its clear bit tells the reader to skip it.
    if (group_state) {
        group_state->store_boxed(writer);
    }
    if (shared_key) {
        shared_key->store_boxed(writer);
    }
}

void StateProof::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

StateProof StateProof::fetch(tl::TlReader& reader) {
    StateProof proof;
    const std::int32_t flags = reader.fetch_int32();
    proof.trie_hash = reader.fetch_int256();
    // A clear bit leaves the part unset and reads nothing. With flags of 2 the bytes after the
    // hash are taken as the shared key.
    if (flags & kProofGroupStateBit) {
        proof.group_state = GroupState::fetch_boxed(reader);
    }
    if (flags & kProofSharedKeyBit) {
        proof.shared_key = SharedKey::fetch_boxed(reader);
    }
    return proof;
}

StateProof StateProof::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<StateProof>(reader);
}

std::int32_t Block::flags() const {
    return signer_public_key ? kBlockSignerKeyBit : 0;
}

void Block::store(tl::TlWriter& writer) const {
    // The signature is written as it stands in the field, so it must be filled in before the block
    // is stored.
    writer.store_int512(signature);
    writer.store_int32(flags());
    writer.store_int256(previous_block_hash);
    tl::store_boxed_vector(writer, changes);
    writer.store_int32(height);
    state_proof.store_boxed(writer);
    // The key comes last, although its flag bit stands near the start, right after the signature.
    if (signer_public_key) {
        writer.store_int256(*signer_public_key);
    }
}

void Block::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

Block Block::fetch(tl::TlReader& reader) {
    Block block;
    block.signature = reader.fetch_int512();
    // Kept until the end of the function, where it decides whether a signer key follows the state
    // proof.
    const std::int32_t flags = reader.fetch_int32();
    block.previous_block_hash = reader.fetch_int256();
    block.changes = tl::fetch_boxed_vector<Change>(reader);
    block.height = reader.fetch_int32();
    block.state_proof = StateProof::fetch_boxed(reader);
    if (flags & kBlockSignerKeyBit) {
        block.signer_public_key = reader.fetch_int256();
    }
    return block;
}

Block Block::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<Block>(reader);
}

// Has the same layout as the reveal up to the last field, which here is the nonce's hash and there
// the nonce itself. Both bodies are 140 bytes (64 + 8 + 4 + 32 + 32), so a bare body does not show
// which of the two it is.
void GroupBroadcastNonceCommit::store(tl::TlWriter& writer) const {
    writer.store_int512(signature);
    writer.store_int64(user_id);
    writer.store_int32(chain_height);
    writer.store_int256(chain_hash);
    writer.store_int256(nonce_hash);
}

void GroupBroadcastNonceCommit::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

GroupBroadcastNonceCommit GroupBroadcastNonceCommit::fetch(tl::TlReader& reader) {
    GroupBroadcastNonceCommit commit;
    commit.signature = reader.fetch_int512();
    commit.user_id = reader.fetch_int64();
    commit.chain_height = reader.fetch_int32();
    commit.chain_hash = reader.fetch_int256();
    commit.nonce_hash = reader.fetch_int256();
    return commit;
}

GroupBroadcastNonceCommit GroupBroadcastNonceCommit::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<GroupBroadcastNonceCommit>(reader);
}

void GroupBroadcastNonceReveal::store(tl::TlWriter& writer) const {
    writer.store_int512(signature);
    writer.store_int64(user_id);
    writer.store_int32(chain_height);
    writer.store_int256(chain_hash);
    writer.store_int256(nonce);
}

void GroupBroadcastNonceReveal::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

GroupBroadcastNonceReveal GroupBroadcastNonceReveal::fetch(tl::TlReader& reader) {
    GroupBroadcastNonceReveal reveal;
    reveal.signature = reader.fetch_int512();
    reveal.user_id = reader.fetch_int64();
    reveal.chain_height = reader.fetch_int32();
    reveal.chain_hash = reader.fetch_int256();
    reveal.nonce = reader.fetch_int256();
    return reveal;
}

GroupBroadcastNonceReveal GroupBroadcastNonceReveal::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<GroupBroadcastNonceReveal>(reader);
}

void GroupBroadcast::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

// Picks the commit or the reveal from the boxed form; their bare bodies could not be told apart.
GroupBroadcast GroupBroadcast::fetch_boxed(tl::TlReader& reader) {
    return GroupBroadcast{
        tl::fetch_variant<decltype(GroupBroadcast::value), GroupBroadcastNonceCommit,
                          GroupBroadcastNonceReveal>(reader)};
}

}  // namespace sonorix::e2e::chain
