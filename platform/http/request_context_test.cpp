#include "platform/http/request_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects what the visitor is handed, in visiting order. The views point into the context's own
// strings, so copies keep the result valid after later setters.
Pairs VisitedRequestHeaders(const RequestContext& ctx) {
    Pairs visited;
    ctx.VisitRequestHeaders([&](std::string_view name, std::string_view value) {
        visited.emplace_back(std::string(name), std::string(value));
    });
    return visited;
}

// Letters that do not start a part are lower-cased too, so "X-Correlation-ID" ends in "Id" and
// "ETAG" becomes "Etag". Two dashes in a row do no harm: "x--double-" still gets its capital D.
TEST(CanonicalHeaderName, UpperCasesFirstLetterAndLettersAfterDashes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"X-Correlation-ID", "X-Correlation-Id"},
        {"content-type", "Content-Type"},
        {"ETAG", "Etag"},
        {"if-match", "If-Match"},
        {"x--double-", "X--Double-"},
        {"content-md5", "Content-Md5"},
        {"h1", "H1"},
        {"", ""},
    };
    for (const auto& [name, canonical] : cases) {
        EXPECT_EQ(CanonicalHeaderName(name), canonical) << name;
    }
}

// What the server's own rows do not reach: escapes, the sub-delimiters, IPv6
// forms and future literals, and the edges of a port.
TEST(IsHostAndPort, TakesAHostWithAnOptionalPortAndNothingElse) {
    const std::string_view hosts[] = {
        "h",
        "a-b.c_d~e",
        "127.0.0.1",
        "%41b",
        "a!$&'()*+;=b",
        "h:0",
        "h:065535",
        "h:",
        "[::1]",
        "[::ffff:1.2.3.4]:1",
        "[fe80::1]:",
        "[v1f.a:b!]:80",
        "[V7.x]",
        "999.999.999.999",
    };
    for (std::string_view host : hosts) EXPECT_TRUE(IsHostAndPort(host)) << host;
    const std::string_view refused[] = {
        "",          ":80",
        "h:65536",   "h:8o",
        "h:-1",      "h:1:2",
        "%4",        "%4g",
        "a,b",       "a b",
        "a\tb",      "u@h",
        "a/b",       "a?b",
        "a#b",       "[::1",
        "[::1]x",    "[::1]:99999",
        "[]",        "[::g]",
        "[1.2.3.4]", "[fe80::1%eth0]",
        "[v.x]",     "[vg.x]",
        "[v1.]",     "[v1.a,b]",
        "h\x80",     std::string_view("h\0", 2),
    };
    for (std::string_view host : refused) EXPECT_FALSE(IsHostAndPort(host)) << host;
}

TEST(RequestContext, BareContextVisitsOnlyTheHeadersSetOnIt) {
    RequestContext ctx;
    EXPECT_EQ(ctx.Method(), "");
    EXPECT_EQ(ctx.Path(), "");
    EXPECT_EQ(ctx.Body(), "");
    EXPECT_TRUE(VisitedRequestHeaders(ctx).empty());

    ctx.SetRequestHeader("H1", "v1");
    ctx.SetRequestHeader("H2", "v2");
    EXPECT_EQ(VisitedRequestHeaders(ctx), (Pairs{{"H1", "v1"}, {"H2", "v2"}}));
}

TEST(RequestContext, SettingHeadersKeepsTheVisitingOrder) {
    RequestContext ctx;
    ctx.SetRequestHeader("x-correlation-ID", "first");
    ctx.SetRequestHeader("Accept-Encoding", "gzip");
    ctx.SetRequestHeader("user-agent", "agent");
    // Ends up as the close flag, which the visitor reports last: If-Match, added later, is still
    // visited before it.
    ctx.SetRequestHeader("Connection", "close");
    ctx.SetRequestHeader("HOST", "localhost");
    ctx.SetRequestHeader("Cookie", "a=1; b=2");
    ctx.SetRequestHeader("Content-Type", "");  // empty: not visited
    // Replaced in its place under its canonical name; a new one goes last.
    ctx.SetRequestHeader("X-Correlation-Id", "second");
    ctx.SetRequestHeader("If-Match", "etag");

    // Host, User-Agent and Cookie come first in slot order, whatever the order of the calls. The
    // empty Content-Type slot is skipped.
    EXPECT_EQ(VisitedRequestHeaders(ctx), (Pairs{{"Host", "localhost"},
                                                 {"User-Agent", "agent"},
                                                 {"Cookie", "a=1; b=2"},
                                                 {"X-Correlation-Id", "second"},
                                                 {"Accept-Encoding", "gzip"},
                                                 {"If-Match", "etag"},
                                                 {"Connection", "close"}}));
    EXPECT_EQ(ctx.RequestHeader("x-CORRELATION-id"), "second");
    EXPECT_EQ(ctx.RequestHeader("host"), "localhost");
    EXPECT_EQ(ctx.RequestHeader("Missing"), "");
    EXPECT_TRUE(ctx.ConnectionClose());
}

TEST(RequestContext, UserValuesKeepAttachOrderAndReplaceInPlace) {
    RequestContext ctx;
    ctx.SetUserValue("actorType", "t");
    ctx.SetUserValue("actorId", "i");
    // Replaces "t" at the first position; a removal and a new append would put actorType after
    // actorId.
    ctx.SetUserValue("actorType", "t2");
    Pairs visited;
    ctx.VisitUserValues([&](std::string_view name, std::string_view value) {
        visited.emplace_back(std::string(name), std::string(value));
    });
    EXPECT_EQ(visited, (Pairs{{"actorType", "t2"}, {"actorId", "i"}}));
    EXPECT_EQ(ctx.UserValue("actorId"), "i");
    EXPECT_EQ(ctx.UserValue("key"), "");
}

TEST(RequestContext, RendersTheAnswerAsItGoesOnTheWire) {
    struct Case {
        std::string name;
        std::function<void(RequestContext&)> answer;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"nothing set is 200 with no content type", [](RequestContext&) {},
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"empty body and no content type", [](RequestContext& c) { c.SetStatus(201); },
         "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
        {"a body without a content type gets the default",
         [](RequestContext& c) { c.SetResponseBody(std::string_view("hi")); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
         "2\r\n\r\nhi"},
        {"204 drops the body but keeps the content type",
         [](RequestContext& c) {
             // A 204 carries neither the body nor a Content-Length line, but a content type that
             // was set still goes out.
             c.SetContentType("application/json");
             c.SetStatus(204);
             c.SetResponseBody(std::string_view(R"({"errorCode":"ERR_STATE_NOT_FOUND"})"));
         },
         "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n"},
        {"headers in set order, replaced in place, content type first",
         [](RequestContext& c) {
             // Both spellings have the canonical name "Etag", so the later value "2" takes the
             // place of "1" ahead of X-Extra. The two content type calls write one field, where
             // the last call wins, and that field is rendered before the other headers.
             c.SetResponseHeader("etag", "1");
             c.SetResponseHeader("x-extra", "a");
             c.SetResponseHeader("ETag", "2");
             c.SetResponseHeader("content-type", "text/html");
             c.SetContentType("application/json");
             c.SetStatus(500);
             c.SetResponseBody(std::string_view("{}"));
         },
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nEtag: 2\r\n"
         "X-Extra: a\r\nContent-Length: 2\r\n\r\n{}"},
        {"framing headers stay the server's, line breaks cannot start a header",
         [](RequestContext& c) {
             // These three names are dropped when set: a length of 999 on a five-byte body would
             // make a reader misjudge where the answer ends.
             c.SetResponseHeader("Content-Length", "999");
             c.SetResponseHeader("Transfer-Encoding", "chunked");
             c.SetResponseHeader("Connection", "close");
             // A space cannot stand in a token, so this header is dropped whole.
             c.SetResponseHeader("Bad Name", "x");
             // CR and LF each become one space, which gives the two spaces before "Injected" and
             // keeps that text inside X-Split's value.
             c.SetResponseHeader("X-Split", "a\r\nInjected: yes");
             c.SetResponseBody(std::string_view("abc"));
             // The length is that of the finished body: 3 bytes set plus 2 appended give 5.
             c.AppendResponseBody("de");
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Split: a  Injected: "
         "yes\r\n"
         "Content-Length: 5\r\n\r\nabcde"},
        {"unknown status has an empty reason", [](RequestContext& c) { c.SetStatus(299); },
         "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        RequestContext ctx;
        c.answer(ctx);
        auto rendered = ctx.RenderResponse();
        EXPECT_FALSE(rendered.error) << c.name << ": " << rendered.error.Text();
        EXPECT_EQ(rendered.value, c.wire) << c.name;
    }
}

TEST(RequestContext, StatusDefaultsTo200AndAnUnwritableStatusFailsToRender) {
    RequestContext ctx;
    EXPECT_EQ(ctx.Status(), 200);
    // An explicit 0 differs from no status at all: the set flag makes Status() return it instead
    // of the default 200, and rendering then refuses it.
    ctx.SetStatus(0);
    EXPECT_EQ(ctx.Status(), 0);
    auto rendered = ctx.RenderResponse();
    EXPECT_EQ(rendered.error.Text(), "invalid status code 0");
    ctx.SetStatus(1000);
    EXPECT_TRUE(ctx.RenderResponse().error);
    // Interim answers are not final ones.
    ctx.SetStatus(100);
    EXPECT_EQ(ctx.RenderResponse().error.Text(), "invalid status code 100");
    ctx.SetStatus(199);
    EXPECT_EQ(ctx.RenderResponse().error.Text(), "invalid status code 199");
    ctx.SetStatus(200);
    EXPECT_FALSE(ctx.RenderResponse().error);
    ctx.ResetResponse();
    EXPECT_EQ(ctx.Status(), 200);
}

}  // namespace
}  // namespace platform::http
