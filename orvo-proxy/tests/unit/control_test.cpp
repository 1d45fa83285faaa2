/*
 * Checks the text that the control API takes in and gives out: the address it may listen on, the
 * authorization and host strings it accepts, and the JSON bodies in both directions. Each test
 * calls the functions directly with literal strings, so no server is started here. The longer
 * tests walk a table of cases and name the failing input in the message. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "control/json.hpp"
#include "control/server.hpp"

namespace orvo::control {
namespace {

TEST(NormalizeControlAddr, Table) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;  // normalized address, or a fragment of the error
    } cases[] = {
        {"127.0.0.1:18080", true, "127.0.0.1:18080"},
        {"localhost:18080", true, "127.0.0.1:18080"},
        {"localhost:0", true, "127.0.0.1:0"},
        {"127.0.0.1:0080", true, "127.0.0.1:0080"},
        {"127.0.0.1:99999", true, "127.0.0.1:99999"},
        {"127.0.0.1:+80", true, "127.0.0.1:+80"},
        {"0.0.0.0:18080", false, "control addr must listen on localhost"},
        {"LOCALHOST:18080", false, "control addr must listen on localhost"},
        {"[::1]:18080", false, "control addr must listen on localhost"},
        {":18080", false, "control addr must listen on localhost"},
        {"127.0.0.1", false, "missing port in address"},
        {"::1:80", false, "too many colons"},
        {"127.0.0.1:http", false, "invalid syntax"},
        {"127.0.0.1:", false, "invalid syntax"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        bool ok = NormalizeControlAddr(c.in, out, err);
        EXPECT_EQ(ok, c.ok) << c.in;
        // The address is compared only on success and the error only on failure, so nothing is
        // promised here about the other one.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        } else {
            EXPECT_NE(err.find(c.out), std::string::npos) << c.in << " -> " << err;
        }
    }
}

// The case of the scheme, the single space and the token's length all count: one character short
// or one too many is refused.
TEST(Token, ComparedExactly) {
    EXPECT_TRUE(tokenMatches("Bearer s3cret", "s3cret"));
    EXPECT_FALSE(tokenMatches("bearer s3cret", "s3cret"));
    EXPECT_FALSE(tokenMatches("Bearer  s3cret", "s3cret"));
    EXPECT_FALSE(tokenMatches("Bearer s3cre", "s3cret"));
    EXPECT_FALSE(tokenMatches("Bearer s3cret2", "s3cret"));
    EXPECT_FALSE(tokenMatches("", "s3cret"));
    EXPECT_FALSE(tokenMatches("Basic czNjcmV0", "s3cret"));
}

// Names match in any case, unlike in NormalizeControlAddr, but the port must be the one given.
TEST(HostCheck, OnlyOwnLoopbackNames) {
    EXPECT_TRUE(hostAllowed("127.0.0.1:18080", 18080));
    EXPECT_TRUE(hostAllowed("localhost:18080", 18080));
    EXPECT_TRUE(hostAllowed("LocalHost:18080", 18080));
    EXPECT_FALSE(hostAllowed("127.0.0.1:18081", 18080));
    EXPECT_FALSE(hostAllowed("evil.example:18080", 18080));
    EXPECT_FALSE(hostAllowed("localhost.evil.example:18080", 18080));
    EXPECT_FALSE(hostAllowed("127.0.0.1", 18080));
    EXPECT_FALSE(hostAllowed("", 18080));
    // Without a port the host stands for port 80, HTTP's default; the same form is refused above
    // for 18080.
    EXPECT_TRUE(hostAllowed("localhost", 80));
}

TEST(Json, StringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"\xff"
         "a",
         "\"\\ufffda\""},
        {"\xc3", "\"\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

// Whole strings are compared, so the order of the keys, the lack of spaces and the closing newline
// are all fixed here.
TEST(Json, ReplyBodiesAreExact) {
    EXPECT_EQ(healthJSON(3, 1234, "0.1.0"),
              "{\"bindings\":3,\"ok\":true,\"uptimeMs\":1234,\"version\":\"0.1.0\"}\n");
    EXPECT_EQ(listJSON({}), "{\"bindings\":[]}\n");
    EXPECT_EQ(
        listJSON({{"v<1>", 4000, {"socks5", "::1", 1080, true}}, {"w", 4001, {"", "", 0, false}}}),
        "{\"bindings\":[{\"viewId\":\"v\\u003c1\\u003e\",\"localPort\":4000,\"upstream\":{"
        "\"protocol\":\"socks5\",\"host\":\"::1\",\"port\":1080,\"hasAuth\":true}},"
        "{\"viewId\":\"w\",\"localPort\":4001,\"upstream\":{\"protocol\":\"\",\"host\":\"\","
        "\"port\":0,\"hasAuth\":false}}]}\n");
    EXPECT_EQ(boundJSON(5000, "a b"),
              "{\"localPort\":5000,\"status\":\"ready\",\"viewId\":\"a b\"}\n");
    EXPECT_EQ(removedJSON("x"), "{\"status\":\"removed\",\"viewId\":\"x\"}\n");
    EXPECT_EQ(stoppingJSON(), "{\"status\":\"shutting_down\"}\n");
    EXPECT_EQ(errorJSON("invalid_json", "invalid json"),
              "{\"code\":\"invalid_json\",\"message\":\"invalid json\"}\n");
}

// Decoding checks syntax and types, not meaning. Unknown keys and nulls are accepted, but a number
// must be a plain integer that fits 64 signed bits: 80.0 and 1e3 fail, and so does
// 9223372036854775808, one past the largest.
TEST(Json, PutBodyDecoding) {
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {R"({"localPort":0,"upstream":{"protocol":"socks5","host":"127.0.0.1","port":1080}})",
         true},
        {R"({"localPort":0})", true},
        {R"({})", true},
        {"null", true},
        {R"({"localPort":0,"extra":[1,2,{"x":null}]})", true},
        {R"({"localPort":null,"upstream":null})", true},
        {" {\"localPort\":1}\n", true},
        {"", false},
        {"{", false},
        {R"({"localPort":"80"})", false},
        {R"({"localPort":80.0})", false},
        {R"({"localPort":1e3})", false},
        {R"({"localPort":9223372036854775808})", false},
        {R"({"upstream":"socks5"})", false},
        {R"({"upstream":{"port":"1080"}})", false},
        {R"({"upstream":{"host":5}})", false},
        {R"([1])", false},
        {R"("text")", false},
        {R"({"localPort":1} {"localPort":2})", false},
    };
    for (const auto& c : cases) {
        PutBindingRequest r;
        EXPECT_EQ(decodePutBindingRequest(c.body, r), c.ok) << c.body;
    }
    PutBindingRequest r;
    ASSERT_TRUE(decodePutBindingRequest(
        R"({"localPort":-5,"upstream":{"protocol":"HTTPS","host":"h","port":70000,)"
        R"("username":"u","password":"p"}})",
        r));
    // A negative port, one above 65535 and a protocol in capitals arrive as sent, so judging them
    // is left to whoever uses the request.
    EXPECT_EQ(r.LocalPort, -5);
    EXPECT_EQ(r.Upstream.Protocol, "HTTPS");
    EXPECT_EQ(r.Upstream.Host, "h");
    EXPECT_EQ(r.Upstream.Port, 70000);
    EXPECT_EQ(r.Upstream.Username, "u");
    EXPECT_EQ(r.Upstream.Password, "p");
}

}  // namespace
}  // namespace orvo::control
