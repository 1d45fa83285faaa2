/*
 * Turns the handshake records into their wire form and back. A bare store writes the fields in
 * declaration order and the matching fetch reads them in that same order; the boxed pair adds the
 * constructor id through the shared helpers and then runs the bare code. HandshakePublic and
 * HandshakePrivate wrap the records in variants, where the id picks the alternative. Read failures
 * are recorded in the reader, not in the returned record, so callers must check the reader after a
 * fetch.
 */
#include "tl/e2e_handshake_schema.hpp"

#include "tl/tl_boxed.hpp"

namespace sonorix::e2e {

// The fields go out with no names or separators, so the order here has to match fetch. Two 256-bit
// values make 64 bytes, or 68 once store_boxed has put the 4-byte id in front.
void HandshakeQR::store(tl::TlWriter& writer) const {
    writer.store_int256(field0);
    writer.store_int256(field1);
}

void HandshakeQR::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

// Both fields have the same type, so reading them in the wrong order would compile and silently
// swap their values.
HandshakeQR HandshakeQR::fetch(tl::TlReader& reader) {
    HandshakeQR record;
    record.field0 = reader.fetch_int256();
    record.field1 = reader.fetch_int256();
    return record;
}

// On a wrong id the result is a default HandshakeQR, which looks like a real record of zeros; only
// the reader's state tells the two apart.
HandshakeQR HandshakeQR::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<HandshakeQR>(reader);
}

void HandshakeEncryptedMessage::store(tl::TlWriter& writer) const {
    writer.store_bytes(field0);
}

void HandshakeEncryptedMessage::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

HandshakeEncryptedMessage HandshakeEncryptedMessage::fetch(tl::TlReader& reader) {
    return HandshakeEncryptedMessage{reader.fetch_bytes()};
}

HandshakeEncryptedMessage HandshakeEncryptedMessage::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<HandshakeEncryptedMessage>(reader);
}

void HandshakeLoginExport::store(tl::TlWriter& writer) const {
    writer.store_bytes(field0);
    writer.store_bytes(field1);
}

void HandshakeLoginExport::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

HandshakeLoginExport HandshakeLoginExport::fetch(tl::TlReader& reader) {
    HandshakeLoginExport record;
    record.field0 = reader.fetch_bytes();
    record.field1 = reader.fetch_bytes();
    return record;
}

HandshakeLoginExport HandshakeLoginExport::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<HandshakeLoginExport>(reader);
}

void HandshakePublic::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

HandshakePublic HandshakePublic::fetch_boxed(tl::TlReader& reader) {
    // The alternatives are listed again because the helper matches ids against this list, not
    // against the variant type. An alternative added to the variant but left out here could be
    // stored, yet its id would fail as unknown on reading.
    return HandshakePublic{
        tl::fetch_variant<decltype(HandshakePublic::value), HandshakeQR, HandshakeEncryptedMessage,
                          HandshakeLoginExport>(reader)};
}

// Shared by the accept and finish records, which inherit it as their bare store. The layout comes
// to 32 + 32 + 8 + 8 + 32 + 32 = 144 bytes, and changing it changes both records.
void HandshakePrivateFields::store(tl::TlWriter& writer) const {
    writer.store_int256(field0);
    writer.store_int256(field1);
    writer.store_int64(field2);
    writer.store_int64(field3);
    writer.store_int256(field4);
    writer.store_int256(field5);
}

HandshakePrivateFields HandshakePrivateFields::fetch(tl::TlReader& reader) {
    HandshakePrivateFields fields;
    fields.field0 = reader.fetch_int256();
    fields.field1 = reader.fetch_int256();
    fields.field2 = reader.fetch_int64();
    fields.field3 = reader.fetch_int64();
    fields.field4 = reader.fetch_int256();
    fields.field5 = reader.fetch_int256();
    return fields;
}

void HandshakePrivateAccept::store_boxed(tl::TlWriter& writer) const {
    // The helper deduces the derived type from *this, so it writes this record's kId and then
    // calls the inherited store. The base has no kId and could not be passed itself.
    tl::store_boxed_record(writer, *this);
}

HandshakePrivateAccept HandshakePrivateAccept::fetch(tl::TlReader& reader) {
    // The inherited fetch returns the base type, which does not convert to this record, so the
    // boxed helper needs this version. The braces initialise the base part of the aggregate.
    return HandshakePrivateAccept{HandshakePrivateFields::fetch(reader)};
}

HandshakePrivateAccept HandshakePrivateAccept::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<HandshakePrivateAccept>(reader);
}

void HandshakePrivateFinish::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

HandshakePrivateFinish HandshakePrivateFinish::fetch(tl::TlReader& reader) {
    return HandshakePrivateFinish{HandshakePrivateFields::fetch(reader)};
}

HandshakePrivateFinish HandshakePrivateFinish::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<HandshakePrivateFinish>(reader);
}

void HandshakePrivate::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

HandshakePrivate HandshakePrivate::fetch_boxed(tl::TlReader& reader) {
    return HandshakePrivate{
        tl::fetch_variant<decltype(HandshakePrivate::value), HandshakePrivateAccept,
                          HandshakePrivateFinish>(reader)};
}

}  // namespace sonorix::e2e
