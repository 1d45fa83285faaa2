// A fresh group key for a chain block, as any participant's client writes it: a random key
// sealed once, and a header per participant that only that participant's key can open.
#pragma once

#include <cstdint>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/client_blockchain.hpp"
#include "e2e/message_encryption.hpp"

namespace sonorix::testing {

// The shared key for the group's participants; the raw key goes to `raw_key`.
// `garbled`: a participant whose header is wrapped under a secret it does not share.
inline e2e::chain::SharedKey make_group_key(const e2e::chain::GroupState& group, tl::Bytes& raw_key,
                                            std::int64_t garbled = -1) {
    using e2e::chain::MessageEncryption;
    const auto ephemeral = openssl::Key25519::generate();
    raw_key.assign(32, 0);
    tl::Bytes header_secret(32);
    bytes::random_fill(raw_key);
    bytes::random_fill(header_secret);
    const tl::Bytes encrypted = MessageEncryption::encrypt_data(raw_key, header_secret, {});
    e2e::chain::SharedKey shared;
    shared.ephemeral_public_key = ephemeral.public_key_bytes();
    shared.encrypted_shared_key.assign(encrypted.begin(), encrypted.end());
    for (const auto& p : group.participants) {
        tl::Bytes secret(32);
        if (p.user_id == garbled) {
            bytes::random_fill(secret);
        } else {
            const auto shared_secret = ephemeral.compute_shared_secret(p.public_key);
            secret.assign(shared_secret.begin(), shared_secret.end());
        }
        shared.destination_user_ids.push_back(p.user_id);
        shared.destination_headers.push_back(
            *MessageEncryption::encrypt_header(header_secret, encrypted, secret));
    }
    return shared;
}

}  // namespace sonorix::testing
