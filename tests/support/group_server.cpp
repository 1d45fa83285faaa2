/*
 * Starts a node child process and talks to it over a socket pair in JSON, one object per line. The
 * constructor spawns the child and waits for its ready line. After that join, stats, fault, speak
 * and leave build a message and hand it to request(), which numbers it, sends it and reads lines
 * until the answer with that number arrives. What comes back is copied into plain structs. Calls
 * run one at a time on the caller's thread and share the socket, the receive buffer and the id
 * counter without a lock.
 */
#include "tests/support/group_server.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace sonorix::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starting node and loading the kit takes a moment; a join gathers candidates first.
constexpr milliseconds kStartLimit{20000};
// Counted from the moment a request has been sent in full.
constexpr milliseconds kRequestLimit{20000};
constexpr milliseconds kQuitLimit{5000};
constexpr milliseconds kPollPeriod{50};
// Limits the text held without a newline, so a line that never ends cannot grow the buffer for as
// long as data arrives.
constexpr size_t kMaxLine = 16 * 1024 * 1024;

// Reads errno, so it must run before another call can overwrite it.
std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A missing key and a value of another type both give an empty string, so callers cannot tell
// these from a string that is really empty.
std::string string_of(const json::object& object, const char* key) {
    const json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Goes through int64_t because an SSRC uses all 32 bits: 4294967295 fits there but would not fit a
// signed 32-bit integer.
uint32_t ssrc_of(const json::value& value) {
    return static_cast<uint32_t>(json::value_to<int64_t>(value));
}

// Two hex digits make one byte, so "4a4b" becomes "JK". A last digit without a partner is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Fields read with at() are required and throw when absent, while "sent" may be missing or null.
// The string fields fall back to empty text through string_of().
GroupServer::Stats stats_of(const json::object& object) {
    GroupServer::Stats stats;
    stats.state = string_of(object, "state");
    stats.ice = string_of(object, "ice");
    stats.dtls = string_of(object, "dtls");
    stats.fingerprint = string_of(object, "fingerprint");
    for (const json::value& entry : object.at("audio").as_array()) {
        const json::object& a = entry.as_object();
        GroupServer::AudioStats audio{ssrc_of(a.at("ssrc")),
                                      json::value_to<int64_t>(a.at("samples")), std::nullopt};
        // Null stands for silence and leaves the optional empty, which keeps it distinct from a
        // measured 0.
        if (!a.at("frequency").is_null())
            audio.frequency = json::value_to<double>(a.at("frequency"));
        stats.audio.push_back(audio);
    }
    for (const json::value& entry : object.at("video").as_array()) {
        const json::object& v = entry.as_object();
        GroupServer::VideoStats video;
        video.ssrc = ssrc_of(v.at("ssrc"));
        if (!v.at("rtx").is_null()) video.rtx = ssrc_of(v.at("rtx"));
        video.frames = json::value_to<int64_t>(v.at("frames"));
        video.width = json::value_to<int>(v.at("width"));
        video.height = json::value_to<int>(v.at("height"));
        stats.video.push_back(video);
    }
    if (const json::value* sent = object.if_contains("sent"); sent && sent->is_object()) {
        const json::object& v = sent->as_object();
        const auto count = [&](const char* key) { return json::value_to<int64_t>(v.at(key)); };
        GroupServer::SentVideoStats video;
        video.ssrc = ssrc_of(v.at("ssrc"));
        video.framesEncoded = count("framesEncoded");
        video.keyFramesEncoded = count("keyFramesEncoded");
        video.packetsSent = count("packetsSent");
        video.pliCount = count("pliCount");
        video.firCount = count("firCount");
        video.nackCount = count("nackCount");
        stats.sent = video;
    }
    for (const json::value& entry : object.at("channels").as_array()) {
        const json::object& c = entry.as_object();
        stats.channels.push_back({string_of(c, "label"), string_of(c, "state")});
    }
    for (const json::value& entry : object.at("messages").as_array()) {
        const json::object& m = entry.as_object();
        // Binary messages arrive as hex because JSON strings hold text, not arbitrary bytes; the
        // presence of "hex" decides which kind this is.
        if (m.contains("hex")) {
            stats.messages.push_back({string_of(m, "label"), unhex(string_of(m, "hex")), true});
        } else {
            stats.messages.push_back({string_of(m, "label"), string_of(m, "text"), false});
        }
    }
    stats.messageCount = json::value_to<int64_t>(object.at("messageCount"));
    return stats;
}

}  // namespace

// The pointer goes into this Stats object's own vector, so it is valid only while that object
// lives and the vector is unchanged. An SSRC that is not listed gives nullptr.
const GroupServer::AudioStats* GroupServer::Stats::audio_of(uint32_t ssrc) const {
    for (const auto& a : audio) {
        if (a.ssrc == ssrc) return &a;
    }
    return nullptr;
}

const GroupServer::VideoStats* GroupServer::Stats::video_of(uint32_t ssrc) const {
    for (const auto& v : video) {
        if (v.ssrc == ssrc) return &v;
    }
    return nullptr;
}

GroupServer::GroupServer() {
    // One socket pair serves as the server's stdin and stdout; a socket (unlike a pipe) lets a
    // write to a server that died fail with EPIPE instead of raising SIGPIPE here.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw GroupServerError(system_error("socketpair"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive into node while both
    // original ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string node = SONORIX_NODE_PROGRAM;
    const std::string script = SONORIX_GROUP_SERVER_SCRIPT;
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the child's end, or recv() would never report end of stream
    // after the server exits.
    close(fds[1]);
    socket_ = fds[0];
    if (spawned != 0) {
        close(socket_);
        socket_ = -1;
        pid_ = -1;
        // posix_spawn returns its error number instead of setting errno, and system_error() reads
        // errno.
        errno = spawned;
        throw GroupServerError(system_error(("cannot start " + node).c_str()));
    }
    try {
        const json::value ready = json::parse(read_line(kStartLimit));
        if (!ready.is_object() || !ready.as_object().contains("ready")) {
            throw GroupServerError("the group server did not say it was ready: " +
                                   json::serialize(ready));
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the child and the socket have
        // to be released here.
        stop();
        throw;
    }
}

GroupServer::~GroupServer() {
    stop();
}

// Asks the server to quit, then waits, then kills it. Both members are reset to -1, so a second
// call does nothing.
void GroupServer::stop() {
    if (pid_ > 0) {
        const std::string quit = R"({"id":0,"cmd":"quit"})"
                                 "\n";
        // Id 0 is never used by request(), which counts from 1. The result is ignored because the
        // server may already be gone; closing the write side next also gives it end of input.
        send(socket_, quit.data(), quit.size(), MSG_NOSIGNAL);
        shutdown(socket_, SHUT_WR);
        const auto deadline = Clock::now() + kQuitLimit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie
                // behind.
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(kPollPeriod);
        }
        pid_ = -1;
    }
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}

// Returns the next line without its newline. Bytes after the newline stay in buffer_ for the next
// call, since one recv() may bring several lines or part of one.
std::string GroupServer::read_line(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The buffer is searched before the time is checked, so a line that has already arrived is
        // returned even with a limit of zero.
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (buffer_.size() > kMaxLine)
            throw GroupServerError("the group server wrote an overlong line");
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw GroupServerError("the group server did not answer in time");
        pollfd readable{socket_, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw GroupServerError(system_error("poll"));
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t got = recv(socket_, chunk, sizeof chunk, 0);
        if (got == 0) throw GroupServerError("the group server exited");
        if (got < 0) {
            if (errno == EINTR) continue;
            throw GroupServerError(system_error("recv"));
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

// Sends one message and returns its answer. Any "id" the caller put in is overwritten, and an
// answer whose "ok" is false becomes a GroupServerError with the server's text.
json::object GroupServer::request(json::object message) {
    const int64_t id = nextId_++;
    message["id"] = id;
    const std::string line = json::serialize(message) + "\n";
    // send() may take only part of the line, so the loop goes on from the first unsent byte.
    for (size_t sent = 0; sent < line.size();) {
        const ssize_t n = send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw GroupServerError(system_error("send to the group server"));
        }
        sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + kRequestLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // The remaining time can be negative after skipped answers; it is raised to zero, which
        // still lets read_line() hand out lines it has buffered.
        json::value response = json::parse(read_line(std::max(left, milliseconds(0))));
        json::object& object = response.as_object();
        const json::value* responseId = object.if_contains("id");
        // A late answer to a request that timed out before is skipped.
        if (!responseId || !responseId->is_int64() || responseId->as_int64() != id) continue;
        if (!object.at("ok").as_bool()) throw GroupServerError(string_of(object, "error"));
        // object refers into the local response, so a plain return would copy the whole tree.
        return std::move(object);
    }
}

GroupServer::Joined GroupServer::join(const std::string& payload) {
    return join(payload, Media{});
}

GroupServer::Joined GroupServer::join(const std::string& payload, const Media& media) {
    json::object message{{"cmd", "join"}, {"payload", payload}};
    // Null is sent explicitly to ask for no tone; video below works the same way.
    message["tone"] = media.toneHz ? json::value(*media.toneHz) : json::value(nullptr);
    if (media.video) {
        message["video"] =
            json::object{{"width", media.video->width}, {"height", media.video->height}};
    } else {
        message["video"] = nullptr;
    }
    if (media.speakers > 0) message["speakers"] = media.speakers;
    const json::object response = request(std::move(message));
    Joined joined;
    joined.conn = json::value_to<int>(response.at("conn"));
    joined.answer = string_of(response, "answer");
    const json::object& source = response.at("source").as_object();
    if (!source.at("audioSsrc").is_null())
        joined.source.audioSsrc = ssrc_of(source.at("audioSsrc"));
    // With null here videoEndpoint and videoGroups keep their empty defaults.
    if (!source.at("video").is_null()) {
        const json::object& video = source.at("video").as_object();
        joined.source.videoEndpoint = string_of(video, "endpoint");
        for (const json::value& group : video.at("ssrcGroups").as_array()) {
            wrtc::models::SsrcGroup ssrcGroup{string_of(group.as_object(), "semantics"), {}};
            for (const json::value& ssrc : group.as_object().at("sources").as_array()) {
                ssrcGroup.ssrcs.push_back(ssrc_of(ssrc));
            }
            joined.source.videoGroups.push_back(std::move(ssrcGroup));
        }
    }
    if (const json::value* speakers = source.if_contains("speakers")) {
        for (const json::value& ssrc : speakers->as_array()) {
            joined.source.speakers.push_back(ssrc_of(ssrc));
        }
    }
    return joined;
}

GroupServer::Stats GroupServer::stats(int conn) {
    // The temporary response lives until the end of this expression, long enough for stats_of() to
    // copy everything out of it.
    return stats_of(request({{"cmd", "stats"}, {"conn", conn}}).at("stats").as_object());
}

void GroupServer::fault(const std::string& mode, std::optional<int> conn) {
    json::object message{{"cmd", "fault"}, {"mode", mode}};
    if (conn) message["conn"] = *conn;
    request(std::move(message));
}

void GroupServer::speak(int conn, int index, std::optional<double> toneHz) {
    request({{"cmd", "speak"},
             {"conn", conn},
             {"speaker", index},
             {"tone", toneHz ? json::value(*toneHz) : json::value(nullptr)}});
}

void GroupServer::leave(int conn) {
    request({{"cmd", "leave"}, {"conn", conn}});
}

// Asks at least once, even with a limit of zero. On timeout it returns stats for which done is
// false instead of throwing, so the caller must check the result. A single slow request can run
// past limit, as it has its own time limit.
GroupServer::Stats GroupServer::wait_for(int conn, const std::function<bool(const Stats&)>& done,
                                         milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Stats current = stats(conn);
        if (done(current) || Clock::now() >= deadline) return current;
        std::this_thread::sleep_for(kPollPeriod);
    }
}

}  // namespace sonorix::testing
