// Personal-data and contact records of the end-to-end schema. The library defines them for
// completeness of the schema but never creates or reads them; their fields are held in wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tl/tl_reader.hpp"
#include "tl/tl_types.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e {

// Aggregate with one field, which lets fetch build it directly from the value read. Adding a
// constructor or a second field affects that initialisation.
struct PersonalUserId {
    static constexpr std::uint32_t kId = 0x16a7b8e0;

    std::int64_t field0 = 0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalUserId fetch(tl::TlReader& reader);
    static PersonalUserId fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalUserId&) const = default;
};

// The strings are told apart by position alone; either may be empty, as the record has no flags to
// mark one as absent.
struct PersonalName {
    static constexpr std::uint32_t kId = 0x68ea66d5;

    std::string field0;
    std::string field1;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalName fetch(tl::TlReader& reader);
    static PersonalName fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalName&) const = default;
};

struct PersonalPhoneNumber {
    static constexpr std::uint32_t kId = 0x4307fe1a;

    std::string field0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalPhoneNumber fetch(tl::TlReader& reader);
    static PersonalPhoneNumber fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalPhoneNumber&) const = default;
};

// Only bit 0 of the flags word is kept.
struct PersonalContactState {
    static constexpr std::uint32_t kId = 0xc14ac456;

    // Bit 0 of the flags word. The other bits have no place in the record, so reading and storing
    // again need not reproduce the original word.
    bool flag0 = false;

    // The literal 1 has to agree with the mask that fetch applies in the source file; both stand
    // for bit 0.
    std::int32_t flags() const { return flag0 ? 1 : 0; }
    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalContactState fetch(tl::TlReader& reader);
    static PersonalContactState fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalContactState&) const = default;
};

// Flag bits 0, 1 and 2 mark which of the three values are present.
struct PersonalEmojiNonces {
    static constexpr std::uint32_t kId = 0x85fe42b7;

    // An empty optional and one holding 32 zero bytes are different values: they compare unequal
    // and give different flags.
    std::optional<tl::Int256> field0;
    std::optional<tl::Int256> field1;
    std::optional<tl::Int256> field2;

    // Computed on each call from the optionals, so the word cannot fall out of step with them.
    // With field1 and field2 present it is 2 | 4 = 6.
    std::int32_t flags() const;
    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalEmojiNonces fetch(tl::TlReader& reader);
    static PersonalEmojiNonces fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalEmojiNonces&) const = default;
};

// Carries no id of its own; the id written is that of the alternative held, which is why there is
// no bare form.
struct Personal {
    // PersonalUserId comes first and so is the default, with field0 at 0. Moving another type to
    // the front would change default records and what an unknown id yields, but not the encoding.
    std::variant<PersonalUserId, PersonalName, PersonalPhoneNumber, PersonalContactState,
                 PersonalEmojiNonces>
        value;

    void store_boxed(tl::TlWriter& writer) const;
    static Personal fetch_boxed(tl::TlReader& reader);
    bool operator==(const Personal&) const = default;
};

struct PersonalOnServer {
    static constexpr std::uint32_t kId = 0xd04d2c83;

    tl::Int512 field0{};
    std::int32_t field1 = 0;
    // Held by value and never empty: a default PersonalOnServer already contains a PersonalUserId
    // of 0 and can be stored as it is.
    Personal field2;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalOnServer fetch(tl::TlReader& reader);
    static PersonalOnServer fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalOnServer&) const = default;
};

// Kept separate from PersonalOnServer, which has an extra 512-bit value in front, so the field
// numbers are shifted: field1 here corresponds in type to field2 there.
struct PersonalOnClient {
    static constexpr std::uint32_t kId = 0xeba65211;

    std::int32_t field0 = 0;
    Personal field1;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalOnClient fetch(tl::TlReader& reader);
    static PersonalOnClient fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalOnClient&) const = default;
};

struct PersonalData {
    static constexpr std::uint32_t kId = 0x3ddb7846;

    tl::Int256 field0{};
    // Keeps wire order and any repeats. Equality compares the elements in sequence, so the same
    // entries in another order are unequal.
    std::vector<PersonalOnServer> field1;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static PersonalData fetch(tl::TlReader& reader);
    static PersonalData fetch_boxed(tl::TlReader& reader);
    bool operator==(const PersonalData&) const = default;
};

struct KeyContactByUserId {
    static constexpr std::uint32_t kId = 0x72c13e2b;

    std::int64_t field0 = 0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static KeyContactByUserId fetch(tl::TlReader& reader);
    static KeyContactByUserId fetch_boxed(tl::TlReader& reader);
    bool operator==(const KeyContactByUserId&) const = default;
};

// Fixed size: 32 bytes bare, 36 with the id.
struct KeyContactByPublicKey {
    static constexpr std::uint32_t kId = 0x6c4f8c98;

    tl::Int256 field0{};

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static KeyContactByPublicKey fetch(tl::TlReader& reader);
    static KeyContactByPublicKey fetch_boxed(tl::TlReader& reader);
    bool operator==(const KeyContactByPublicKey&) const = default;
};

struct Key {
    // Equality looks at the alternative first, so a key by user id never equals a key by public
    // key, whatever their contents.
    std::variant<KeyContactByUserId, KeyContactByPublicKey> value;

    void store_boxed(tl::TlWriter& writer) const;
    static Key fetch_boxed(tl::TlReader& reader);
    bool operator==(const Key&) const = default;
};

// A list of bare 256-bit values. It may be empty, and nothing here removes duplicates or sorts it.
struct ValueContactByUserId {
    static constexpr std::uint32_t kId = 0x06ca0713;

    std::vector<tl::Int256> field0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static ValueContactByUserId fetch(tl::TlReader& reader);
    static ValueContactByUserId fetch_boxed(tl::TlReader& reader);
    bool operator==(const ValueContactByUserId&) const = default;
};

struct ValueContactByPublicKey {
    static constexpr std::uint32_t kId = 0xab73bae1;

    // Elements are boxed on the wire, each with its own id, unlike the bare values in
    // ValueContactByUserId.
    std::vector<PersonalOnClient> field0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static ValueContactByPublicKey fetch(tl::TlReader& reader);
    static ValueContactByPublicKey fetch_boxed(tl::TlReader& reader);
    bool operator==(const ValueContactByPublicKey&) const = default;
};

struct Value {
    // The default is an empty ValueContactByUserId. The variant does not record which kind of Key
    // it belongs to, so code that pairs the two has to check the alternative itself.
    std::variant<ValueContactByUserId, ValueContactByPublicKey> value;

    void store_boxed(tl::TlWriter& writer) const;
    static Value fetch_boxed(tl::TlReader& reader);
    bool operator==(const Value&) const = default;
};

}  // namespace sonorix::e2e
