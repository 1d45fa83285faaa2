// Helpers shared by the schema records: boxed form (constructor id, then the fields) and bare
// vectors (count, then the elements).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tl/tl_reader.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::tl {

template <class T>
void store_boxed_record(TlWriter& writer, const T& record) {
    writer.store_u_int32(T::kId);
    record.store(writer);
}

// A wrong id fails the reader and gives the default record.
template <class T>
T fetch_boxed_record(TlReader& reader) {
    if (reader.fetch_uint32() != T::kId) {
        reader.set_error();
        return T{};
    }
    return T::fetch(reader);
}

template <class T, class StoreElement>
void store_vector(TlWriter& writer, const std::vector<T>& items, StoreElement store_element) {
    writer.store_vector_size(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) {
        store_element(writer, item);
    }
}

// Never reserves from the count read off the wire: each element consumes input, so a count
// larger than the input stops at the first failed element.
template <class T, class FetchElement>
std::vector<T> fetch_vector(TlReader& reader, FetchElement fetch_element) {
    std::vector<T> items;
    const std::uint32_t count = reader.fetch_vector_size();
    for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
        items.push_back(fetch_element(reader));
    }
    return items;
}

// Reads the fields of the alternative whose id was read; an unknown id fails the reader and
// gives the default variant.
template <class Variant, class Alternative, class... Rest>
Variant fetch_alternative(TlReader& reader, std::uint32_t id) {
    if (id == Alternative::kId) {
        return Variant{Alternative::fetch(reader)};
    }
    if constexpr (sizeof...(Rest) > 0) {
        return fetch_alternative<Variant, Rest...>(reader, id);
    } else {
        reader.set_error();
        return Variant{};
    }
}

// A boxed variant: the id picks the alternative.
template <class Variant, class... Alternatives>
Variant fetch_variant(TlReader& reader) {
    const std::uint32_t id = reader.fetch_uint32();
    return fetch_alternative<Variant, Alternatives...>(reader, id);
}

template <class Variant>
void store_variant(TlWriter& writer, const Variant& value) {
    std::visit([&writer](const auto& alternative) { alternative.store_boxed(writer); }, value);
}

// Vectors whose elements are boxed records.
template <class T>
void store_boxed_vector(TlWriter& writer, const std::vector<T>& items) {
    store_vector(writer, items, [](TlWriter& w, const T& item) { item.store_boxed(w); });
}

template <class T>
std::vector<T> fetch_boxed_vector(TlReader& reader) {
    return fetch_vector<T>(reader, [](TlReader& r) { return T::fetch_boxed(r); });
}

}  // namespace sonorix::tl
