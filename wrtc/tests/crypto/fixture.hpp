// Reads the known-answer files beside the tests: blank-line separated records of
// "name = value" lines, values in hex where they are bytes. A name may repeat within a record.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// The directory comes from a macro that the build has to define as a string.
inline std::string path(const std::string& name) {
    return std::string(SONORIX_CRYPTO_FIXTURES) + "/" + name;
}

// Reads two digits per byte, in upper or lower case; empty text gives no bytes.
inline std::vector<uint8_t> hex(const std::string& text) {
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length: " + text);
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes the high half of each byte first, so 0x5A becomes "5a". The digits are lower case, and
// expected texts must be too.
inline std::string to_hex(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

// Takes whatever has data() and size() over bytes, such as a vector, an array or a span.
template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
    return to_hex(bytes.data(), bytes.size());
}

inline std::vector<uint8_t> read_binary(const std::string& name) {
    // Binary mode keeps line endings from being translated on platforms that do so.
    std::ifstream in(path(name), std::ios::binary);
    if (!in) {
        throw std::runtime_error("missing fixture " + name);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Record {
    // A list of pairs and not a map, since names may repeat and their order matters to all_bytes.
    std::vector<std::pair<std::string, std::string>> fields;

    // Returns the first match as a reference, valid while the record lives unchanged. A missing
    // name throws, so a misspelt field cannot pass as an empty value.
    const std::string& text(const std::string& name) const {
        for (const auto& [key, value] : fields) {
            if (key == name) {
                return value;
            }
        }
        throw std::out_of_range("no field " + name);
    }
    std::vector<uint8_t> bytes(const std::string& name) const { return hex(text(name)); }
    // Collects the repeated fields in file order; a name that does not occur gives an empty list,
    // not an exception.
    std::vector<std::vector<uint8_t>> all_bytes(const std::string& name) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [key, value] : fields) {
            if (key == name) {
                out.push_back(hex(value));
            }
        }
        return out;
    }
};

inline std::vector<Record> read_records(const std::string& name) {
    std::ifstream in(path(name));
    if (!in) {
        throw std::runtime_error("missing fixture " + name);
    }
    std::vector<Record> records;
    Record current;
    std::string line;
    while (std::getline(in, line)) {
        // A comment line is skipped before the separator check, so it does not end the record
        // around it.
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        const size_t equals = line.find(" = ");
        if (equals == std::string::npos) {
            // Several blank lines in a row, or some at the start, add no empty records.
            if (!current.fields.empty()) {
                records.push_back(std::move(current));
                current = {};
            }
            continue;
        }
        // The separator is three characters long: "x = 8" splits into "x" and "8".
        current.fields.emplace_back(line.substr(0, equals), line.substr(equals + 3));
    }
    // The last record may end with the file instead of a blank line.
    if (!current.fields.empty()) {
        records.push_back(std::move(current));
    }
    return records;
}

}  // namespace fixture
