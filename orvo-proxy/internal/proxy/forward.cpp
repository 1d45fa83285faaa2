#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "netio/dial.hpp"
#include "proxy/client_watch.hpp"
#include "proxy/server.hpp"
#include "upstream/upstream.hpp"

namespace orvo::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using netio::error_code;

namespace {

constexpr std::size_t kBodyBuffer = 64 * 1024;
constexpr std::uint32_t kMaxResponseHeader = 1 << 20;
constexpr int64_t kHttpPort = 80;
constexpr int64_t kHttpsPort = 443;

struct Target {
    std::string scheme;
    std::string host;       // without brackets
    std::string authority;  // host[:port] as written, for the Host header
    int64_t port = 0;
    std::string pathQuery;  // origin form, still encoded
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The URL of a forwarded request: an absolute-form target as it is; an origin-form target goes to
// its Host over plain HTTP.
bool resolveTarget(const http::request_header<>& req, Target& t) {
    auto raw = req.target();
    std::string_view target(raw.data(), raw.size());
    std::string_view authority;
    if (!target.empty() && target.front() == '/') {
        auto origin = boost::urls::parse_origin_form(target);
        if (!origin) return false;
        t.scheme = "http";
        auto host = req[http::field::host];
        authority = std::string_view(host.data(), host.size());
        t.pathQuery = std::string(target);
    } else {
        auto uri = boost::urls::parse_absolute_uri(target);
        if (!uri) return false;
        t.scheme = lower(uri->scheme());
        authority = uri->encoded_authority();
        std::string path(uri->encoded_path());
        if (path.empty()) path = "/";
        if (uri->has_query()) path += "?" + std::string(uri->encoded_query());
        t.pathQuery = path;
    }
    if (authority.empty()) return false;
    auto av = boost::urls::parse_authority(authority);
    if (!av || av->has_userinfo()) return false;
    t.authority = std::string(av->encoded_host_and_port());
    if (av->host_type() == boost::urls::host_type::ipv6) {
        t.host = av->host_ipv6_address().to_string();
    } else {
        t.host = std::string(av->encoded_host());
    }
    if (t.host.empty()) return false;
    if (av->has_port() && !av->port().empty()) {
        t.port = av->port_number();
        if (t.port == 0) return false;
    } else {
        t.port = t.scheme == "https" ? kHttpsPort : kHttpPort;
    }
    return true;
}

std::string chunkHeader(std::size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx\r\n", n);
    return text;
}

bool hasToken(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        std::string_view item =
            list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return false;
}

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

}  // namespace

void copyHeaders(std::string& dst, const http::fields& src,
                 const std::function<bool(std::string_view)>& keep) {
    for (const auto& field : src) {
        auto name = sv(field.name_string());
        if (!keep(name)) continue;
        dst += canonicalHeaderKey(name);
        dst += ": ";
        dst += sv(field.value());
        dst += "\r\n";
    }
}

asio::awaitable<void> Server::handleHTTP(httpserver::Exchange& ex,
                                         const binding::UpstreamProxy& up) {
    const auto& req = ex.request();
    Target target;
    if (!resolveTarget(req, target)) {
        co_await ex.respondText(502, "request upstream failed");
        co_return;
    }
    if (loopsBack(target.host, target.port)) {
        co_await ex.respondText(508, "request loops back to this proxy");
        co_return;
    }

    auto transport = upstream::BuildHTTPTransport(up);
    auto ctx = netio::Context::make();
    upstream::Route route;
    {
        ClientWatch watch(ex.stream().lowest_layer(), ctx);
        route = co_await transport.open(target.scheme, target.host, target.port, ctx);
    }
    if (!route.conn) {
        co_await ex.respondText(502, "request upstream failed");
        co_return;
    }
    netio::AnyStream& conn = *route.conn;

    // Request head: the view's headers go on as they came; framing and Host are ours to write.
    std::string head(sv(req.method_string()));
    head += ' ';
    head += route.absoluteForm ? target.scheme + "://" + target.authority + target.pathQuery
                               : target.pathQuery;
    head += " HTTP/1.1\r\nHost: " + target.authority + "\r\n";
    const bool setProxyAuth = !route.proxyAuthorization.empty();
    copyHeaders(head, req, [setProxyAuth](std::string_view name) {
        return !boost::beast::iequals(name, "Host") &&
               !boost::beast::iequals(name, "Content-Length") &&
               !boost::beast::iequals(name, "Transfer-Encoding") &&
               !(setProxyAuth && boost::beast::iequals(name, "Proxy-Authorization"));
    });
    if (req.find(http::field::user_agent) == req.end()) {
        head += std::string("User-Agent: ") + upstream::kUserAgent + "\r\n";
    }
    if (setProxyAuth) head += "Proxy-Authorization: " + route.proxyAuthorization + "\r\n";
    const bool chunkedBody = ex.bodyChunked();
    if (chunkedBody) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (auto length = ex.contentLength()) {
        head += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    head += "\r\n";

    std::vector<char> buffer(kBodyBuffer);
    auto [hec, hn] = co_await asio::async_write(conn, asio::buffer(head), as_tuple(use_awaitable));
    bool sent = !hec;
    // The body streams on as it arrives.
    while (sent && !ex.bodyDone()) {
        error_code ec;
        std::size_t n = co_await ex.readBody(asio::buffer(buffer), ec);
        if (ec) {
            route.conn->close();
            ex.closeAfter();
            co_return;
        }
        if (n == 0) continue;
        netio::ConstBuffers out;
        std::string framing = chunkHeader(n);
        if (chunkedBody) out.items[out.count++] = asio::buffer(framing);
        out.items[out.count++] = asio::buffer(buffer.data(), n);
        if (chunkedBody) out.items[out.count++] = asio::buffer("\r\n", 2);
        auto [wec, wn] = co_await asio::async_write(conn, out, as_tuple(use_awaitable));
        sent = !wec;
    }
    if (sent && chunkedBody) {
        auto [wec, wn] =
            co_await asio::async_write(conn, asio::buffer("0\r\n\r\n", 5), as_tuple(use_awaitable));
        sent = !wec;
    }
    if (!ex.bodyDone()) ex.closeAfter();

    // Response head; interim 1xx replies (other than a protocol switch) are passed over.
    const bool isHead = req.method() == http::verb::head;
    boost::beast::flat_buffer upBuffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(kMaxResponseHeader);
        parser->body_limit(boost::none);
        if (isHead) parser->skip(true);
        auto [rec, rn] =
            co_await http::async_read_header(conn, upBuffer, *parser, as_tuple(use_awaitable));
        if (rec) {
            route.conn->close();
            co_await ex.respondText(502, "request upstream failed");
            co_return;
        }
        const unsigned status = parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) break;
    }
    const auto& res = parser->get();
    const int status = static_cast<int>(res.result_int());
    const bool noBody = isHead || status == 101 || status == 204 || status == 304;
    const bool clientSpeaks11 = req.version() >= 11;
    bool chunkedReply = false;
    std::string framing;
    if (!noBody) {
        if (auto length = parser->content_length()) {
            framing = "Content-Length: " + std::to_string(*length) + "\r\n";
        } else if (clientSpeaks11) {
            chunkedReply = true;
            framing = "Transfer-Encoding: chunked\r\n";
        } else {
            ex.closeAfter();  // the end of the connection marks the end of the body
        }
    }
    if (status == 101 || hasToken(sv(res[http::field::connection]), "close")) ex.closeAfter();
    const bool closing = ex.closesAfter();
    std::string out = httpserver::statusLine(req.version(), status) + "\r\n";
    // The framing of the reply is ours: a length is kept only where no body follows.
    copyHeaders(out, res, [noBody, closing](std::string_view name) {
        return !boost::beast::iequals(name, "Transfer-Encoding") &&
               (noBody || !boost::beast::iequals(name, "Content-Length")) &&
               !(closing && boost::beast::iequals(name, "Connection"));
    });
    out += framing;
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";
    if (auto ec = co_await ex.write(out); ec) {
        route.conn->close();
        ex.closeAfter();
        co_return;
    }

    while (!noBody && !parser->is_done()) {
        parser->get().body().data = buffer.data();
        parser->get().body().size = buffer.size();
        auto [rec, rn] =
            co_await http::async_read_some(conn, upBuffer, *parser, as_tuple(use_awaitable));
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
            // A cut upstream body can't be reported any more; ending the connection shows it.
            ex.closeAfter();
            break;
        }
        std::size_t n = buffer.size() - parser->get().body().size;
        if (n == 0) continue;
        netio::ConstBuffers chunk;
        std::string framing = chunkHeader(n);
        if (chunkedReply) chunk.items[chunk.count++] = asio::buffer(framing);
        chunk.items[chunk.count++] = asio::buffer(buffer.data(), n);
        if (chunkedReply) chunk.items[chunk.count++] = asio::buffer("\r\n", 2);
        if (auto ec = co_await ex.write(chunk); ec) {
            ex.closeAfter();
            break;
        }
    }
    if (chunkedReply && parser->is_done()) co_await ex.write(std::string_view("0\r\n\r\n"));
    route.conn->close();
}

}  // namespace orvo::proxy
