#pragma once

#include <string>

namespace sonorix::io {

// Texts shared by the file and command readers and writers; the script sees the exception texts.
inline constexpr const char* kEndOfFile = "Reached end of the file";
inline constexpr const char* kEndOfStream = "Reached end of the stream";

// FileError text for a path that cannot be opened.
inline std::string open_error(const std::string& path) {
    return "Unable to open the file located at \"" + path + "\"";
}

} // namespace sonorix::io
