/*
 * Writes and reads the ICE credentials and DTLS fingerprints as a JSON object, with the same
 * member names in both directions.
 */
#include "signaling/messages/initial_setup_message.hpp"

#include "signaling/messages/json_helpers.hpp"

namespace sonorix::signaling::messages {

bytes::binary InitialSetupMessage::serialize() const {
    json list = empty_array();
    for (const DtlsFingerprint& f : fingerprints) {
        list.push_back({{"hash", f.hash}, {"setup", f.setup}, {"fingerprint", f.fingerprint}});
    }
    // Message::type compares the tag with this exact text; a change in one place only would make
    // the message Unknown.
    json root = {{"@type", "InitialSetup"}};
    root["ufrag"] = ufrag;
    root["pwd"] = pwd;
    root["renomination"] = renomination;
    root["fingerprints"] = list;
    return to_bytes(root);
}

std::unique_ptr<InitialSetupMessage> InitialSetupMessage::deserialize(bytes::const_span data) {
    const json root = json::parse(data);
    auto message = std::make_unique<InitialSetupMessage>();
    message->ufrag = root["ufrag"].get<std::string>();
    message->pwd = root["pwd"].get<std::string>();
    message->renomination = root["renomination"].get<bool>();
    for (const json& item : root["fingerprints"]) {
        // The braces initialize by position, so the three reads must follow the order in which
        // DtlsFingerprint declares its members: hash, setup, fingerprint.
        message->fingerprints.push_back({item["hash"].get<std::string>(),
                                         item["setup"].get<std::string>(),
                                         item["fingerprint"].get<std::string>()});
    }
    return message;
}

}  // namespace sonorix::signaling::messages
