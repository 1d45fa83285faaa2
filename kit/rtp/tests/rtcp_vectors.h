// Reads fixtures/rtcp_vectors.txt (written by fixtures/make_rtcp_vectors.py): one known answer
// per line, a kind, the bytes in hex and the fields as key=value.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace webrtc::testing {

// One line of the file. Fields sit in a multimap because a key may occur several times on a line;
// All returns every value.
struct RtcpVector {
    std::string kind;
    std::vector<uint8_t> bytes;
    std::multimap<std::string, std::string> fields;

    // A missing key and a key with an empty value both give an empty string.
    std::string Get(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    // Throws when the key is missing, since std::stoull cannot convert an empty string.
    uint64_t Number(const std::string& key) const { return std::stoull(Get(key)); }
    // Equal keys keep their insertion order in a multimap, so the values come out as the line
    // lists them.
    std::vector<std::string> All(const std::string& key) const {
        std::vector<std::string> out;
        for (auto [it, end] = fields.equal_range(key); it != end; ++it) out.push_back(it->second);
        return out;
    }
};

// Splits "a,b,c" or "a/b/c".
inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, separator);) out.push_back(item);
    // getline yields nothing after a final separator: "a," would give one item, so the empty
    // second one is added here.
    if (text.back() == separator) out.emplace_back();
    return out;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::vector<RtcpVector> LoadRtcpVectors() {
    std::ifstream file(std::string(KIT_RTP_FIXTURES) + "/rtcp_vectors.txt");
    std::vector<RtcpVector> vectors;
    for (std::string line; std::getline(file, line);) {
        std::stringstream words(line);
        RtcpVector vector;
        std::string hex;
        // Blank lines, and lines without a hex word, are skipped.
        if (!(words >> vector.kind >> hex)) continue;
        vector.bytes = FromHex(hex);
        for (std::string field; words >> field;) {
            // Only the first '=' separates, so a value may itself contain one.
            const size_t eq = field.find('=');
            vector.fields.emplace(field.substr(0, eq), field.substr(eq + 1));
        }
        vectors.push_back(std::move(vector));
    }
    return vectors;
}

}  // namespace webrtc::testing
