#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/registry.hpp"

namespace orvo::control {

// JSON text writing with the escapes browsers can't misread: <, > and & as \u sequences, U+2028
// and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view text);

// The reply bodies, each followed by a line feed.
std::string healthJSON(std::size_t bindings, int64_t uptimeMs, const std::string& version);
std::string listJSON(const std::vector<binding::BindingSnapshot>& bindings);
std::string boundJSON(int64_t localPort, const std::string& viewID);
std::string removedJSON(const std::string& viewID);
std::string stoppingJSON();
std::string errorJSON(const std::string& code, const std::string& message);

struct PutBindingRequest {
    int64_t LocalPort = 0;
    binding::UpstreamProxy Upstream;
};

// Decodes a PUT body: one JSON value (null or an object); missing keys stay zero, unknown keys
// are ignored; a value of the wrong type, or anything after the value, makes it undecodable.
bool decodePutBindingRequest(std::string_view body, PutBindingRequest& out);

}  // namespace orvo::control
