#pragma once

#include <string>
#include <vector>

namespace orvo {

struct Flags {
    std::string controlAddr = "127.0.0.1:18080";
    std::string token;
    bool tokenGiven = false;
    std::string logLevel = "info";
};

enum class FlagOutcome { run, help, refused };

// Parses -name value, -name=value and the same with two dashes; stops at "--" or at the first
// argument that is not a flag. On help or refusal the complaint and usage are in `message`.
FlagOutcome parseFlags(const std::vector<std::string>& args, Flags& flags, std::string& message);
std::string usageText(const std::string& program);

}  // namespace orvo
