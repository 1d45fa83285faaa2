/*
 * Reads the proxy's command line into a Flags object and builds the usage text. Parsing runs left
 * to right and ends in run, help or refused; the last two fill the message for the caller to show.
 */
#include "flags.hpp"

namespace orvo {

std::string usageText(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -control-addr string\n"
           "    \tcontrol API listen address (default \"127.0.0.1:18080\")\n"
           "  -log-level string\n"
           "    \tlog level (default \"info\")\n"
           "  -token string\n"
           "    \tcontrol API bearer token (or the ORVO_PROXY_TOKEN environment variable)\n";
}

// Values are stored as they are read, so flags ahead of a refused one are already set. A repeated
// flag keeps its last value.
FlagOutcome parseFlags(const std::vector<std::string>& args, Flags& flags, std::string& message) {
    const std::string program = args.empty() ? "orvo-proxy" : args[0];
    auto refuse = [&](const std::string& complaint) {
        message = complaint + "\n" + usageText(program);
        return FlagOutcome::refused;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A plain word or a lone "-" ends the flags; what follows is not examined.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return refuse("bad flag syntax: " + arg);
        std::string value;
        bool hasValue = false;
        // Splits at the first "=", so "-token=a=b" gives "a=b", and "-token=" gives an empty value
        // without taking the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            message = usageText(program);
            return FlagOutcome::help;
        }
        std::string* target = nullptr;
        if (name == "control-addr")
            target = &flags.controlAddr;
        else if (name == "token")
            target = &flags.token;
        else if (name == "log-level")
            target = &flags.logLevel;
        if (!target) return refuse("flag provided but not defined: -" + name);
        if (!hasValue) {
            if (i + 1 >= args.size()) return refuse("flag needs an argument: -" + name);
            // Takes the next argument even if it starts with a dash.
            value = args[++i];
        }
        *target = value;
        // Tells an empty token that was given from no token flag.
        if (target == &flags.token) flags.tokenGiven = true;
    }
    return FlagOutcome::run;
}

}  // namespace orvo
