/*
 * Runs one end of a DTLS-SRTP connection that is steered by JSON lines on stdin and reports on
 * stdout. Start builds the stack from sockets up to SRTP, prints the local parameters and begins
 * gathering; candidates and state changes are printed as they occur. RunJsonLines reads messages
 * and passes them to a handler on the network thread, where SetRemoteParameters and
 * AddRemoteCandidate can apply them. Start has to come before those two, since they use the
 * transports it creates.
 */
#include "json_peer_transport.h"

#include <openssl/rand.h>

#include <iostream>
#include <mutex>
#include <string>

#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/ice_candidate.h"

namespace webrtc::testing {
namespace {

constexpr int kComponent = 1;

// length must not exceed the 64 bytes of the buffer. The alphabet has 64 characters, which divides
// 256, so the remainder favours none of them: byte 200 gives 200 % 64 = 8, the letter I.
std::string RandomIceString(size_t length) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned char bytes[64];
    RAND_bytes(bytes, static_cast<int>(length));
    for (size_t i = 0; i < length; ++i) out.push_back(kChars[bytes[i] % 64]);
    return out;
}

// A missing key and a value that is not a string both give an empty string.
std::string Text(const boost::json::object& o, const char* key) {
    return o.contains(key) && o.at(key).is_string() ? std::string(o.at(key).as_string()) : "";
}

}  // namespace

void EmitJson(const boost::json::object& message) {
    // The lock keeps lines from different threads whole, and std::endl flushes, so a reader on a
    // pipe sees a line at once.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

JsonPeerTransport::JsonPeerTransport(Thread* thread, SSLRole dtls_role, SrtpFactory make_srtp)
    : thread_(thread), dtls_role_(dtls_role), make_srtp_(std::move(make_srtp)), trials_(""),
      env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

void JsonPeerTransport::Start(const boost::json::object& extra) {
    socket_factory_ = std::make_unique<PhysicalSocketFactory>(thread_->socketserver());
    packet_factory_ = std::make_unique<BasicPacketSocketFactory>(socket_factory_.get());
    network_manager_ = std::make_unique<BasicNetworkManager>();
    dns_factory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
    allocator_ = std::make_unique<BasicPortAllocator>(env_, network_manager_.get(), packet_factory_.get());
    allocator_->set_flags(PORTALLOCATOR_DISABLE_TCP);
    allocator_->Initialize();
    IceTransportInit init(env_);
    init.port_allocator = allocator_.get();
    init.async_dns_resolver_factory = dns_factory_.get();
    ice_ = P2PTransportChannel::Create("transport", kComponent, std::move(init));
    const IceParameters local(RandomIceString(ICE_UFRAG_LENGTH), RandomIceString(ICE_PWD_LENGTH), false);
    ice_->SetIceParameters(local);
    ice_->SetIceRole(ICEROLE_CONTROLLED);
    ice_->SubscribeCandidateGathered([](IceTransportInternal*, const Candidate& c) {
        EmitJson({{"type", "candidate"}, {"candidate", SerializeCandidate(c)}});
    });
    ice_->SubscribeIceTransportStateChanged([this](IceTransportInternal*) {
        EmitJson({{"type", "ice"}, {"state", static_cast<int>(ice_->GetIceTransportState())}});
    });

    certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.get(), options);
    dtls_->SetLocalCertificate(certificate_);
    dtls_->SetDtlsRole(dtls_role_);
    dtls_->SubscribeDtlsTransportState(this, [this](DtlsTransportInternal*, DtlsTransportState state) {
        int suite = 0;
        dtls_->GetSrtpCryptoSuite(&suite);
        EmitJson({{"type", "dtls"}, {"state", static_cast<int>(state)}, {"srtp_suite", suite}});
    });
    srtp_ = make_srtp_ ? make_srtp_(trials_) : std::make_unique<DtlsSrtpTransport>(true, trials_);
    srtp_->SetDtlsTransports(dtls_.get(), nullptr);

    const auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
    // The caller's extra fields are copied first, so the four set below win over fields of the
    // same name.
    boost::json::object params = extra;
    params["type"] = "params";
    params["ufrag"] = local.ufrag;
    params["pwd"] = local.pwd;
    params["fingerprint"] = fingerprint->GetRfc4572Fingerprint();
    EmitJson(params);
    // Gathering starts after the params line is out, so the reader has ufrag and pwd before the
    // first candidate.
    ice_->MaybeStartGathering();
}

bool JsonPeerTransport::SetRemoteParameters(const boost::json::object& message) {
    ice_->SetRemoteIceParameters(IceParameters(Text(message, "ufrag"), Text(message, "pwd"), false));
    const auto fingerprint = SSLFingerprint::CreateFromRfc4572("sha-256", Text(message, "fingerprint"));
    if (!fingerprint) {
        std::cerr << "peer: bad fingerprint" << std::endl;
        return false;
    }
    const RTCError result = dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                                       fingerprint->digest.size(), dtls_role_);
    if (!result.ok()) std::cerr << "peer: " << result.message() << std::endl;
    return result.ok();
}

void JsonPeerTransport::AddRemoteCandidate(const boost::json::object& message) {
    SdpParseError error;
    auto candidate = CreateIceCandidate("0", 0, Text(message, "candidate"), &error);
    // A candidate that does not parse is dropped without a message, and the session goes on.
    if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
}

void JsonPeerTransport::Stop() {
    // From the top layer down: each layer was given a raw pointer to the one below it, which must
    // still be valid while the upper one is destroyed.
    srtp_.reset();
    dtls_.reset();
    ice_.reset();
    allocator_.reset();
}

void RunJsonLines(Thread* thread, const std::function<void()>& start,
                  const std::function<bool(const boost::json::object&)>& handle,
                  const std::function<void()>& stop) {
    thread->BlockingCall([&] { start(); });
    std::string line;
    while (std::getline(std::cin, line)) {
        boost::json::error_code ec;
        const boost::json::value value = boost::json::parse(line, ec);
        // A line that is not a JSON object is skipped and does not end the run.
        if (ec || !value.is_object()) continue;
        const boost::json::object& message = value.as_object();
        if (Text(message, "type") == "quit") break;
        // The call blocks, so message stays valid while the handler uses it, and lines are handled
        // in order. A false result ends the loop just as quit or the end of input does, and stop
        // runs in these three cases.
        if (!thread->BlockingCall([&] { return handle(message); })) break;
    }
    thread->BlockingCall([&] { stop(); });
}

}  // namespace webrtc::testing
