// Handshake records of the end-to-end schema. The library defines them for completeness of the
// schema but never creates or reads them; their fields are held in wire order.
#pragma once

#include <cstdint>
#include <variant>

#include "tl/tl_reader.hpp"
#include "tl/tl_types.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e {

// The default is 64 zero bytes of content, and it is also what a default HandshakePublic holds.
struct HandshakeQR {
    static constexpr std::uint32_t kId = 0xd37da15a;

    tl::Int256 field0{};
    tl::Int256 field1{};

    // The boxed helpers find kId, store and fetch by these exact names, so a record that is
    // renamed or reshaped must keep all three.
    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static HandshakeQR fetch(tl::TlReader& reader);
    static HandshakeQR fetch_boxed(tl::TlReader& reader);
    bool operator==(const HandshakeQR&) const = default;
};

// One variable-length value, so unlike HandshakeQR its encoded size depends on the content.
struct HandshakeEncryptedMessage {
    static constexpr std::uint32_t kId = 0x97400efc;

    tl::Bytes field0;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static HandshakeEncryptedMessage fetch(tl::TlReader& reader);
    static HandshakeEncryptedMessage fetch_boxed(tl::TlReader& reader);
    bool operator==(const HandshakeEncryptedMessage&) const = default;
};

// Two values of the same type, told apart by position alone; swapping the declarations would
// change what positional initialisation means.
struct HandshakeLoginExport {
    static constexpr std::uint32_t kId = 0xf6f07754;

    tl::Bytes field0;
    tl::Bytes field1;

    void store(tl::TlWriter& writer) const;
    void store_boxed(tl::TlWriter& writer) const;
    static HandshakeLoginExport fetch(tl::TlReader& reader);
    static HandshakeLoginExport fetch_boxed(tl::TlReader& reader);
    bool operator==(const HandshakeLoginExport&) const = default;
};

// Has no kId of its own, because the alternative held supplies the id. That is why it offers a
// boxed form and no bare one.
struct HandshakePublic {
    // The first alternative is the default, so an unknown id read by fetch_boxed gives a zeroed
    // HandshakeQR together with a failed reader. Reordering changes that default but not the wire
    // form, which goes by id.
    std::variant<HandshakeQR, HandshakeEncryptedMessage, HandshakeLoginExport> value;

    void store_boxed(tl::TlWriter& writer) const;
    static HandshakePublic fetch_boxed(tl::TlReader& reader);
    bool operator==(const HandshakePublic&) const = default;
};

// The accept and finish records share one layout: int256, int256, int64, int64, int256, int256.
struct HandshakePrivateFields {
    tl::Int256 field0{};
    tl::Int256 field1{};
    std::int64_t field2 = 0;
    std::int64_t field3 = 0;
    tl::Int256 field4{};
    tl::Int256 field5{};

    // Carries no id and has no boxed form: the derived records add those, so this type cannot be
    // written boxed on its own.
    void store(tl::TlWriter& writer) const;
    static HandshakePrivateFields fetch(tl::TlReader& reader);
    bool operator==(const HandshakePrivateFields&) const = default;
};

// Adds no fields, just an id. The bare bytes equal those of HandshakePrivateFinish, so a bare
// record does not reveal which of the two it is.
struct HandshakePrivateAccept : HandshakePrivateFields {
    static constexpr std::uint32_t kId = 0x99f91557;

    void store_boxed(tl::TlWriter& writer) const;
    static HandshakePrivateAccept fetch(tl::TlReader& reader);
    static HandshakePrivateAccept fetch_boxed(tl::TlReader& reader);
    // The defaulted comparison includes the base part, which is where the fields are.
    bool operator==(const HandshakePrivateAccept&) const = default;
};

struct HandshakePrivateFinish : HandshakePrivateFields {
    static constexpr std::uint32_t kId = 0x15161335;

    void store_boxed(tl::TlWriter& writer) const;
    static HandshakePrivateFinish fetch(tl::TlReader& reader);
    static HandshakePrivateFinish fetch_boxed(tl::TlReader& reader);
    bool operator==(const HandshakePrivateFinish&) const = default;
};

struct HandshakePrivate {
    // The two alternatives stay distinct although their fields are identical: variants holding
    // different alternatives compare unequal even when the values inside match.
    std::variant<HandshakePrivateAccept, HandshakePrivateFinish> value;

    void store_boxed(tl::TlWriter& writer) const;
    static HandshakePrivate fetch_boxed(tl::TlReader& reader);
    bool operator==(const HandshakePrivate&) const = default;
};

}  // namespace sonorix::e2e
