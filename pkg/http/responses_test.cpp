#include "pkg/http/responses.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace runtime::http {
namespace {

using platform::http::RequestContext;

// The answers exactly as they go on the wire.
TEST(Responses, WriteTheirAnswersAsOnTheWire) {
    struct Case {
        std::string name;
        std::function<void(RequestContext&)> respond;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"JSON bytes go out unchanged, whatever they hold",
         [](RequestContext& c) { respondWithJSON(c, 201, "life is good"); },
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
         "life is good"},
        {"an ETag is set byte for byte",
         [](RequestContext& c) { respondWithETaggedJSON(c, 200, "{}", "`\"\\&<>'"); },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nEtag: `\"\\&<>'\r\n"
         "Content-Length: 2\r\n\r\n{}"},
        {"an empty ETag is still set",
         [](RequestContext& c) { respondWithETaggedJSON(c, 200, "x", ""); },
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nEtag: \r\n"
         "Content-Length: 1\r\n\r\nx"},
        {"the error body is strict: members in order, HTML characters escaped",
         [](RequestContext& c) {
             respondWithError(c, 500, NewErrorResponse(kErrGetState.code, "a<b>&\"c\""));
         },
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
         "Content-Length: 67\r\n\r\n"
         R"({"errorCode":"ERR_GET_STATE","message":"a\u003cb\u003e\u0026\"c\""})"},
        {"an empty message is written as an empty text",
         [](RequestContext& c) {
             respondWithError(c, 400, NewErrorResponse(kErrStateStoreNotFound.code, ""));
         },
         "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 54\r\n\r\n"
         R"({"errorCode":"ERR_STATE_STORE_NOT_FOUND","message":""})"},
        {"a 204 error answer carries no body",
         [](RequestContext& c) {
             respondWithError(c, 204, NewErrorResponse(kErrStateNotFound.code, ""));
         },
         "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n"},
        {"an empty answer has no content type", [](RequestContext& c) { respondEmpty(c, 201); },
         "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
        {"an empty answer drops a body written before it",
         [](RequestContext& c) {
             c.SetResponseBody(std::string_view("earlier"));
             respondEmpty(c, 200);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestContext ctx;
        c.respond(ctx);
        auto wire = ctx.RenderResponse();
        ASSERT_FALSE(wire.error) << wire.error.Text();
        EXPECT_EQ(wire.value, c.wire);
    }
}

}  // namespace
}  // namespace runtime::http
