/*
 * Encodes and decodes the personal-data and contact records. Each record with a bare form has a
 * store and a fetch that must visit the fields in the same order, and the boxed pair puts the
 * constructor id in front by way of the shared helpers. Personal, Key and Value are variants
 * chosen by that id, so they exist in boxed form only and stay boxed when nested inside another
 * record. Nothing is returned to signal a failed read: the caller has to ask the reader, because a
 * partly filled or default record comes back either way.
 */
#include "tl/e2e_personal_schema.hpp"

#include "tl/tl_boxed.hpp"

namespace sonorix::e2e {
namespace {

// These are masks rather than bit numbers, so they can be combined with | and tested with &
// directly.
constexpr std::int32_t kFlagBit0 = 1;
constexpr std::int32_t kFlagBit1 = 2;
constexpr std::int32_t kFlagBit2 = 4;

// An empty optional writes nothing, not even a placeholder. The reader can know about the gap only
// from the flags word, which therefore has to be written beforehand.
void store_optional(tl::TlWriter& writer, const std::optional<tl::Int256>& value) {
    if (value) {
        writer.store_int256(*value);
    }
}

// Mirror of store_optional: a clear bit consumes no input, leaving the reader at the next field
// that is present.
std::optional<tl::Int256> fetch_optional(tl::TlReader& reader, std::int32_t flags,
                                         std::int32_t bit) {
    if (flags & bit) {
        return reader.fetch_int256();
    }
    return std::nullopt;
}

}  // namespace

void PersonalUserId::store(tl::TlWriter& writer) const {
    writer.store_int64(field0);
}

void PersonalUserId::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalUserId PersonalUserId::fetch(tl::TlReader& reader) {
    return PersonalUserId{reader.fetch_int64()};
}

PersonalUserId PersonalUserId::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalUserId>(reader);
}

// Both strings have the same type, so a changed order here or in fetch would swap them without a
// compile error.
void PersonalName::store(tl::TlWriter& writer) const {
    writer.store_string(field0);
    writer.store_string(field1);
}

void PersonalName::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalName PersonalName::fetch(tl::TlReader& reader) {
    PersonalName record;
    record.field0 = reader.fetch_string();
    record.field1 = reader.fetch_string();
    return record;
}

PersonalName PersonalName::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalName>(reader);
}

void PersonalPhoneNumber::store(tl::TlWriter& writer) const {
    writer.store_string(field0);
}

void PersonalPhoneNumber::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalPhoneNumber PersonalPhoneNumber::fetch(tl::TlReader& reader) {
    return PersonalPhoneNumber{reader.fetch_string()};
}

PersonalPhoneNumber PersonalPhoneNumber::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalPhoneNumber>(reader);
}

// The whole record is its flags word: 1 when flag0 is set, otherwise 0.
void PersonalContactState::store(tl::TlWriter& writer) const {
    writer.store_int32(flags());
}

void PersonalContactState::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalContactState PersonalContactState::fetch(tl::TlReader& reader) {
    // Other bits are dropped: an incoming 3 gives true and is stored again as 1, while 2 gives
    // false and is stored as 0. The comparison with 0 is needed because braces do not allow a
    // narrowing from int to bool.
    return PersonalContactState{(reader.fetch_int32() & kFlagBit0) != 0};
}

PersonalContactState PersonalContactState::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalContactState>(reader);
}

std::int32_t PersonalEmojiNonces::flags() const {
    // Tests whether each optional holds a value, not whether that value is zero. With field0 and
    // field2 present the result is 1 | 4 = 5.
    return (field0 ? kFlagBit0 : 0) | (field1 ? kFlagBit1 : 0) | (field2 ? kFlagBit2 : 0);
}

void PersonalEmojiNonces::store(tl::TlWriter& writer) const {
    // The flags go first since fetch needs them to know which values follow. For flags 5 the
    // record is 4 bytes of flags, then field0 and field2, 68 bytes in all.
    writer.store_int32(flags());
    store_optional(writer, field0);
    store_optional(writer, field1);
    store_optional(writer, field2);
}

void PersonalEmojiNonces::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalEmojiNonces PersonalEmojiNonces::fetch(tl::TlReader& reader) {
    PersonalEmojiNonces record;
    const std::int32_t flags = reader.fetch_int32();
    // The three reads share one reader, so their order must be the order of storing. With flags 5
    // the second call reads nothing and the third takes the 32 bytes right after field0. Bits
    // above the third are ignored and are lost if the record is stored again.
    record.field0 = fetch_optional(reader, flags, kFlagBit0);
    record.field1 = fetch_optional(reader, flags, kFlagBit1);
    record.field2 = fetch_optional(reader, flags, kFlagBit2);
    return record;
}

PersonalEmojiNonces PersonalEmojiNonces::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalEmojiNonces>(reader);
}

void Personal::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

Personal Personal::fetch_boxed(tl::TlReader& reader) {
    // Each alternative of the variant has to appear in this list, or its id would be rejected on
    // reading although store_boxed can write it. The order of the list does not matter to the
    // result as long as the ids differ.
    return Personal{
        tl::fetch_variant<decltype(Personal::value), PersonalUserId, PersonalName,
                          PersonalPhoneNumber, PersonalContactState, PersonalEmojiNonces>(reader)};
}

void PersonalOnServer::store(tl::TlWriter& writer) const {
    writer.store_int512(field0);
    writer.store_int32(field1);
    // Personal has no bare form, so its id is written even inside a bare record. Holding a
    // PersonalUserId, the record takes 64 + 4 + 4 + 8 = 80 bytes.
    field2.store_boxed(writer);
}

void PersonalOnServer::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalOnServer PersonalOnServer::fetch(tl::TlReader& reader) {
    PersonalOnServer record;
    record.field0 = reader.fetch_int512();
    record.field1 = reader.fetch_int32();
    // If the nested id is unknown, the reader is failed and field2 is a default Personal, while
    // field0 and field1 keep what was read before.
    record.field2 = Personal::fetch_boxed(reader);
    return record;
}

PersonalOnServer PersonalOnServer::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalOnServer>(reader);
}

// Laid out like PersonalOnServer without the leading 512-bit value; the nested record is boxed
// here too.
void PersonalOnClient::store(tl::TlWriter& writer) const {
    writer.store_int32(field0);
    field1.store_boxed(writer);
}

void PersonalOnClient::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalOnClient PersonalOnClient::fetch(tl::TlReader& reader) {
    PersonalOnClient record;
    record.field0 = reader.fetch_int32();
    record.field1 = Personal::fetch_boxed(reader);
    return record;
}

PersonalOnClient PersonalOnClient::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalOnClient>(reader);
}

void PersonalData::store(tl::TlWriter& writer) const {
    writer.store_int256(field0);
    // Writes the count and then the elements, each with its own constructor id, even though they
    // are all of one type.
    tl::store_boxed_vector(writer, field1);
}

void PersonalData::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

PersonalData PersonalData::fetch(tl::TlReader& reader) {
    PersonalData record;
    record.field0 = reader.fetch_int256();
    // Stops at the first element that leaves the reader failed, but that element has already been
    // appended. After a failure the vector may thus be short and end in a default record, so
    // discard it.
    record.field1 = tl::fetch_boxed_vector<PersonalOnServer>(reader);
    return record;
}

PersonalData PersonalData::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<PersonalData>(reader);
}

// The bare bytes are the same as those of PersonalUserId, a single int64. What separates the two
// is the id in the boxed form.
void KeyContactByUserId::store(tl::TlWriter& writer) const {
    writer.store_int64(field0);
}

void KeyContactByUserId::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

KeyContactByUserId KeyContactByUserId::fetch(tl::TlReader& reader) {
    return KeyContactByUserId{reader.fetch_int64()};
}

KeyContactByUserId KeyContactByUserId::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<KeyContactByUserId>(reader);
}

void KeyContactByPublicKey::store(tl::TlWriter& writer) const {
    writer.store_int256(field0);
}

void KeyContactByPublicKey::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

KeyContactByPublicKey KeyContactByPublicKey::fetch(tl::TlReader& reader) {
    return KeyContactByPublicKey{reader.fetch_int256()};
}

KeyContactByPublicKey KeyContactByPublicKey::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<KeyContactByPublicKey>(reader);
}

void Key::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

Key Key::fetch_boxed(tl::TlReader& reader) {
    // An id from another family, such as that of PersonalUserId, is unknown here and fails the
    // reader, even though its fields would fit.
    return Key{
        tl::fetch_variant<decltype(Key::value), KeyContactByUserId, KeyContactByPublicKey>(reader)};
}

void ValueContactByUserId::store(tl::TlWriter& writer) const {
    // The elements are plain 256-bit values with no id, so the boxed vector helper does not fit
    // and the element writer is passed in. An empty vector still writes its count.
    tl::store_vector(writer, field0,
                     [](tl::TlWriter& w, const tl::Int256& v) { w.store_int256(v); });
}

void ValueContactByUserId::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

ValueContactByUserId ValueContactByUserId::fetch(tl::TlReader& reader) {
    // The element reader has to consume exactly what the writer in store produces, 32 bytes per
    // value, or later elements would be read from the wrong place.
    return ValueContactByUserId{
        tl::fetch_vector<tl::Int256>(reader, [](tl::TlReader& r) { return r.fetch_int256(); })};
}

ValueContactByUserId ValueContactByUserId::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<ValueContactByUserId>(reader);
}

void ValueContactByPublicKey::store(tl::TlWriter& writer) const {
    // Unlike ValueContactByUserId, the elements here are records and each is written with its id.
    tl::store_boxed_vector(writer, field0);
}

void ValueContactByPublicKey::store_boxed(tl::TlWriter& writer) const {
    tl::store_boxed_record(writer, *this);
}

ValueContactByPublicKey ValueContactByPublicKey::fetch(tl::TlReader& reader) {
    return ValueContactByPublicKey{tl::fetch_boxed_vector<PersonalOnClient>(reader)};
}

ValueContactByPublicKey ValueContactByPublicKey::fetch_boxed(tl::TlReader& reader) {
    return tl::fetch_boxed_record<ValueContactByPublicKey>(reader);
}

void Value::store_boxed(tl::TlWriter& writer) const {
    tl::store_variant(writer, value);
}

Value Value::fetch_boxed(tl::TlReader& reader) {
    // On an unknown id the result is an empty ValueContactByUserId, the same as a genuine empty
    // list, so check the reader before using it.
    return Value{
        tl::fetch_variant<decltype(Value::value), ValueContactByUserId, ValueContactByPublicKey>(
            reader)};
}

}  // namespace sonorix::e2e
