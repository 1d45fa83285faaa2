/*
 * Runs the handshake and personal records through the shared round-trip check, both on their own
 * and inside the wrapper types that hold one of several kinds. Two further tests use literal hex
 * to fix how flag bits map to optional fields and how a wrapper reacts to an id it does not know.
 */
#include <gtest/gtest.h>

#include "hex_util.hpp"
#include "schema_round_trip.hpp"
#include "tl/e2e_handshake_schema.hpp"
#include "tl/e2e_personal_schema.hpp"

namespace sonorix::e2e {
namespace {

using sonorix::testing::boxed_bytes;
using sonorix::testing::expect_round_trip;
using sonorix::testing::from_hex;

tl::Int256 key(std::uint8_t value) {
    tl::Int256 out;
    out.fill(value);
    return out;
}

// Shared by the accept and finish records. All six values differ, so two fields swapped on one
// side of the round trip make the comparison fail.
HandshakePrivateFields private_fields() {
    return HandshakePrivateFields{key(1), key(2), -3, 4, key(5), key(6)};
}

TEST(OtherSchema, HandshakeRecordsRoundTrip) {
    const HandshakeQR qr{key(7), key(8)};
    // 300 bytes force the long length form; the login record below covers a one-byte and an empty
    // string.
    const HandshakeEncryptedMessage message{tl::Bytes(300, 0x42)};
    const HandshakeLoginExport login{tl::Bytes{1}, tl::Bytes{}};
    expect_round_trip(qr);
    expect_round_trip(message);
    expect_round_trip(login);
    expect_round_trip(HandshakePublic{qr});
    expect_round_trip(HandshakePublic{message});
    expect_round_trip(HandshakePublic{login});
    const HandshakePrivateAccept accept{private_fields()};
    const HandshakePrivateFinish finish{private_fields()};
    expect_round_trip(accept);
    expect_round_trip(finish);
    expect_round_trip(HandshakePrivate{accept});
    expect_round_trip(HandshakePrivate{finish});
}

TEST(OtherSchema, PersonalRecordsRoundTrip) {
    const Personal user{PersonalUserId{123}};
    // The explicit length keeps the zero byte inside the last name.
    const Personal name{PersonalName{"Ada", std::string("L\0v", 3)}};
    const Personal phone{PersonalPhoneNumber{"+100"}};
    const Personal contact{PersonalContactState{true}};
    // A gap between two present values checks that the later one is not read into the empty middle
    // slot.
    const Personal nonces{PersonalEmojiNonces{key(1), std::nullopt, key(3)}};
    for (const Personal& personal : {user, name, phone, contact, nonces}) {
        expect_round_trip(personal);
    }
    expect_round_trip(PersonalEmojiNonces{});
    tl::Int512 signature;
    signature.fill(9);
    const PersonalOnServer on_server{signature, 17, name};
    const PersonalOnClient on_client{18, nonces};
    expect_round_trip(on_server);
    expect_round_trip(on_client);
    // The two entries hold different kinds of personal record, so the element size varies within
    // the vector.
    expect_round_trip(PersonalData{key(4), {on_server, PersonalOnServer{signature, 1, phone}}});
    expect_round_trip(Key{KeyContactByUserId{-9}});
    expect_round_trip(Key{KeyContactByPublicKey{key(10)}});
    expect_round_trip(Value{ValueContactByUserId{{key(1), key(2)}}});
    expect_round_trip(Value{ValueContactByPublicKey{{on_client, on_client}}});
}

// Only the middle of the three nonces is set, giving flags 2 and a single 32-byte value; 64 'b'
// digits are 32 bytes of 0xbb.
TEST(OtherSchema, OptionalFieldsFollowTheirFlagBits) {
    const PersonalEmojiNonces nonces{std::nullopt, key(0xbb), std::nullopt};
    EXPECT_EQ(nonces.flags(), 2);
    EXPECT_EQ(boxed_bytes(nonces), from_hex("b742fe85 02000000 " + std::string(64, 'b')));

    // All 32 bits are set on the wire, but only bit 0 is kept, so the record is written back with
    // flags 1.
    const tl::Bytes contact_wire = from_hex("56c44ac1 ffffffff");
    tl::TlReader reader(contact_wire);
    const PersonalContactState state = PersonalContactState::fetch_boxed(reader);
    EXPECT_TRUE(reader.finish());
    EXPECT_TRUE(state.flag0);
    EXPECT_EQ(boxed_bytes(state), from_hex("56c44ac1 01000000"));
}

// The same 12 bytes are refused as a Key and read completely as a Personal, which proves that the
// input is well formed and that the id decides.
TEST(OtherSchema, UnknownVariantIdsFail) {
    const tl::Bytes wire = from_hex("e0b8a716 0100000000000000");  // a personal id, not a key
    tl::TlReader reader(wire);
    Key::fetch_boxed(reader);
    EXPECT_FALSE(reader.ok());
    tl::TlReader personal_reader(wire);
    EXPECT_TRUE(std::get<PersonalUserId>(Personal::fetch_boxed(personal_reader).value).field0 == 1);
    EXPECT_TRUE(personal_reader.finish());
}

}  // namespace
}  // namespace sonorix::e2e
