// The path router: one handler per route, registered under a comma-separated
// method list ("POST,PUT") and a path whose segments are literal, "<name>" (one
// non-empty segment, attached to the request as the user value `name`) or a
// final "*" (the rest of the path, attached as the user value "*"). Matching
// walks a tree of path segments: a literal segment is preferred to a
// parameter, a parameter to the rest. A path that matches no route is answered
// 404; one that matches only under other methods 405, with an "Allow" header.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/request_context.h"
#include "platform/http/server.h"

namespace platform::router {

// A route handler. A returned error replaces the answer with 500 and the
// error's text as a plain-text body.
using Handler = std::function<platform::Error(platform::http::RequestContext&)>;

// The user value under which a trailing "*" attaches the rest of the path.
inline constexpr std::string_view kRestName = "*";

class Router {
  public:
    Router();

    // Registers `handler` for each method of `methods` at `path` (beginning
    // with "/"). Fails, registering nothing, for a malformed path, an empty
    // method list, or a method already registered at that path.
    platform::Error Handle(std::string_view methods, std::string_view path, Handler handler);

    // Routes one request: attaches the route's parameters and calls its handler.
    void Dispatch(platform::http::RequestContext& ctx) const;

    // A server handler that dispatches through this router's routes. It shares
    // them with the router, so it stays valid when the router goes; routes are
    // to be registered before serving starts.
    platform::http::Handler Dispatcher() const;

  private:
    struct Tree;
    static void DispatchOn(const Tree& tree, platform::http::RequestContext& ctx);

    std::shared_ptr<Tree> tree_;
};

}  // namespace platform::router
