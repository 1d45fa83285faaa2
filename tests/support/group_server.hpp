// Drives the group-call test server (group-server/server.js: node on the real WebRTC kit) from
// C++ tests: it plays the service's side of a group call, answers join payloads, sends a tone and
// a video pattern, and reports what it received.
//
//   sonorix::testing::GroupServer server;                 // spawns it; throws if it cannot start
//   auto joined = server.join(call->init());             // the JSON answer for connect()
//   call->connect(joined.answer, false);
//   auto stats = server.wait_for(joined.conn, [](const auto& s) { return s.state == "connected";
//   });
//
// Only inside a network namespace that has nothing but loopback, with SONORIX_LOOPBACK_ONLY=1
// set (the server refuses to start otherwise). Every request is answered within a time limit, and
// the destructor stops the server (killing it if it does not quit in time).
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <wrtc/models/media_content.hpp>

namespace sonorix::testing {

// The server could not be started, refused a request or did not answer in time.
class GroupServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GroupServer {
public:
    struct Video {
        int width = 320;
        int height = 240;
    };
    // What the server sends to a joiner: a tone and a moving pattern, either left out with
    // nullopt (a presentation connection is joined with neither).
    struct Media {
        std::optional<double> toneHz = 440;
        std::optional<Video> video = Video{};
        // Further participants' audio streams, each on an SSRC of its own and quiet until
        // speak() starts it.
        int speakers = 0;
    };
    // What the server sends with, as the service describes a participant.
    struct Source {
        std::optional<uint32_t> audioSsrc;
        std::string videoEndpoint;                         // empty without video
        std::vector<wrtc::models::SsrcGroup> videoGroups;  // one "FID" group
        std::vector<uint32_t> speakers;                    // the SSRCs of Media::speakers
    };
    struct Joined {
        int conn = 0;
        std::string answer;  // the JSON answer text
        Source source;
    };

    struct AudioStats {
        uint32_t ssrc = 0;
        int64_t samples = 0;              // played out so far, silence included
        std::optional<double> frequency;  // of the newest samples; nullopt for silence
    };
    struct VideoStats {
        uint32_t ssrc = 0;
        std::optional<uint32_t> rtx;
        int64_t frames = 0;
        int width = 0;  // of the newest frame
        int height = 0;
    };
    // The server's own video as its sender saw it.
    struct SentVideoStats {
        uint32_t ssrc = 0;
        int64_t framesEncoded = 0;
        int64_t keyFramesEncoded = 0;
        int64_t packetsSent = 0;
        int64_t pliCount = 0;  // key-frame requests received
        int64_t firCount = 0;
        int64_t nackCount = 0;  // retransmission requests received
    };
    struct Channel {
        std::string label;
        std::string state;
    };
    struct Message {
        std::string label;
        std::string data;  // text, or the bytes of a binary message
        bool binary = false;
    };
    struct Stats {
        std::string state;  // the server's peer connection: "connected", "failed", "closed"...
        std::string ice;    // its ICE connection state
        std::string dtls;   // its DTLS transport: "connected", "closed" once the joiner left...
        std::string fingerprint;        // its own certificate's, "sha-256 AB:..."
        std::vector<AudioStats> audio;  // one per audio SSRC of the joiner
        std::vector<VideoStats> video;  // one per video layer of the joiner
        std::optional<SentVideoStats> sent;  // none when the server sends no video
        std::vector<Channel> channels;  // data channels the joiner opened
        std::vector<Message> messages;
        int64_t messageCount = 0;

        const AudioStats* audio_of(uint32_t ssrc) const;
        const VideoStats* video_of(uint32_t ssrc) const;
    };

    // Starts node on the server script (the paths come from the build).
    GroupServer();
    GroupServer(const GroupServer&) = delete;
    GroupServer& operator=(const GroupServer&) = delete;
    ~GroupServer();

    // With the default media: a 440 Hz tone and a 320x240 pattern.
    Joined join(const std::string& payload);
    Joined join(const std::string& payload, const Media& media);
    Stats stats(int conn);
    // "bad-fingerprint" (answers of later joins), "stop-ice", "blackhole" or "answer-ice" (one
    // connection, or all without one), "none"; "close-dtls" (one connection: the server ends its
    // DTLS session and media, and with "answer-ice" set its checks are still answered).
    void fault(const std::string& mode, std::optional<int> conn = std::nullopt);
    void leave(int conn);
    // Speaker `index` of a connection sends a tone of `toneHz`, or with nullopt no audio at all.
    void speak(int conn, int index, std::optional<double> toneHz);

    // Asks for the stats until `done` holds for them or `limit` has passed; returns the last.
    Stats wait_for(int conn, const std::function<bool(const Stats&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

    // One request as it goes on the wire (an "id" is added); the response, or GroupServerError
    // with the server's text when it refused.
    boost::json::object request(boost::json::object message);

private:
    std::string read_line(std::chrono::milliseconds limit);
    void stop();

    pid_t pid_ = -1;
    int socket_ = -1;
    std::string buffer_;
    int64_t nextId_ = 1;
};

}  // namespace sonorix::testing
