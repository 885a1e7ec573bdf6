/*
 * Routes requests by a tree with one level per path segment. Handle parses a pattern into steps,
 * follows or creates the nodes for them and puts one route per method on the last node.
 * Dispatching walks the tree with the request's path, collecting captured segments, and then
 * either calls the handler or answers 404, 405 or 500 itself. The tree is shared with the closures
 * that Dispatcher returns, and no lock guards it, so routes must be in place before other threads
 * dispatch.
 */
#include "platform/router/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <string>
#include <utility>
#include <vector>

namespace platform::router {
namespace {

struct Route {
    std::string method;
    // Kept per route and not per node, because "/<a>" and "/<b>" share one parameter node while
    // each route needs its own names.
    std::vector<std::string> parameterNames;  // in path order; the rest comes last
    Handler handler;
};

struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
    std::unique_ptr<Node> parameter;  // "<name>"
    std::unique_ptr<Node> rest;       // a final "*"
    std::vector<Route> routes;        // routes ending here, in registration order
};

using Captures = boost::container::small_vector<std::string_view, 8>;

// The next segment of `path`, which begins with "/" and is not empty.
std::string_view FirstSegment(std::string_view path) noexcept {
    // The search starts at 1 to pass over the leading slash: "/a/b" gives "a", and "/" gives an
    // empty segment. A trailing slash therefore counts as one more, empty segment, and "/a/" is a
    // different path from "/a".
    std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

struct Match {
    const Route* route = nullptr;
    Captures captures;
    std::vector<std::string_view> allowed;  // methods of paths that matched, for 405

    void Offer(const Node& node, std::string_view method, const Captures& found) {
        for (const Route& candidate : node.routes) {
            if (candidate.method == method) {
                route = &candidate;
                // Copied, because Walk pops its own captures as it returns.
                captures = found;
                return;
            }
        }
        for (const Route& candidate : node.routes) {
            if (std::find(allowed.begin(), allowed.end(), candidate.method) == allowed.end()) {
                allowed.push_back(candidate.method);
            }
        }
    }
};

// Walks the tree depth first, literal before parameter before rest, and stops
// at the first route that takes `method`.
void Walk(const Node& node, std::string_view path, std::string_view method, Captures& captures,
          Match& match) {
    if (path.empty()) {
        match.Offer(node, method, captures);
        return;
    }
    std::string_view segment = FirstSegment(path);
    std::string_view tail = path.substr(1 + segment.size());
    for (const auto& [literal, child] : node.literals) {
        if (literal == segment) {
            Walk(*child, tail, method, captures, match);
            // A path match without the method does not end the search. With GET on "/a/b" and POST
            // on "/<x>/b", a POST to "/a/b" first notes GET as allowed, then matches the second
            // route with "a" captured.
            if (match.route) return;
            // Handle keeps literals unique within a node, so no later one can match.
            break;
        }
    }
    if (node.parameter && !segment.empty()) {
        captures.push_back(segment);
        Walk(*node.parameter, tail, method, captures, match);
        captures.pop_back();
        if (match.route) return;
    }
    if (node.rest) {
        captures.push_back(path.substr(1));
        match.Offer(*node.rest, method, captures);
        captures.pop_back();
    }
}

void Answer(platform::http::RequestContext& ctx, int status, std::string_view text) {
    ctx.ResetResponse();
    ctx.SetStatus(status);
    ctx.SetContentType(platform::http::kDefaultContentType);
    ctx.SetResponseBody(text);
}

}  // namespace

struct Router::Tree {
    Node root;
};

Router::Router() : tree_(std::make_shared<Tree>()) {}

platform::Error Router::Handle(std::string_view methods, std::string_view path, Handler handler) {
    if (path.empty() || path.front() != '/') {
        return platform::Error::New("route path must begin with \"/\": " + std::string(path));
    }
    // Parse the whole pattern before touching the tree, so a bad one adds nothing.
    struct Step {
        enum Kind { kLiteral, kParameter, kRest } kind;
        std::string_view text;
    };
    std::vector<Step> steps;
    std::vector<std::string> parameterNames;
    for (std::string_view rest = path; !rest.empty();) {
        std::string_view segment = FirstSegment(rest);
        rest.remove_prefix(1 + segment.size());
        if (segment == "*") {
            if (!rest.empty())
                return platform::Error::New("\"*\" must end the route: " + std::string(path));
            steps.push_back({Step::kRest, segment});
            parameterNames.emplace_back(kRestName);
        } else if (segment.size() >= 2 && segment.front() == '<' && segment.back() == '>') {
            std::string_view name = segment.substr(1, segment.size() - 2);
            if (name.empty())
                return platform::Error::New("empty parameter name in route: " + std::string(path));
            steps.push_back({Step::kParameter, name});
            parameterNames.emplace_back(name);
        } else {
            steps.push_back({Step::kLiteral, segment});
        }
    }

    std::vector<std::string> methodList;
    // Splits at commas and drops empty pieces. For "GET,PUT", of length 7, the second search finds
    // no comma and is capped at 7; pos then becomes 8 and ends the loop.
    for (std::size_t pos = 0; pos <= methods.size();) {
        std::size_t comma = std::min(methods.find(',', pos), methods.size());
        std::string_view method = methods.substr(pos, comma - pos);
        if (!method.empty()) methodList.emplace_back(method);
        pos = comma + 1;
    }
    if (methodList.empty())
        return platform::Error::New("no method for route: " + std::string(path));

    Node* node = &tree_->root;
    for (const Step& step : steps) {
        std::unique_ptr<Node>* child = nullptr;
        if (step.kind == Step::kParameter) {
            child = &node->parameter;
        } else if (step.kind == Step::kRest) {
            child = &node->rest;
        } else {
            for (auto& [literal, existing] : node->literals) {
                if (literal == step.text) child = &existing;
            }
            if (!child)
                child = &node->literals.emplace_back(std::string(step.text), nullptr).second;
        }
        if (!*child) *child = std::make_unique<Node>();
        node = child->get();
    }
    // All methods are checked before any is added, so a conflict adds none. A conflict also means
    // the node already had routes, so the steps above created no nodes.
    for (const std::string& method : methodList) {
        for (const Route& route : node->routes) {
            if (route.method == method) {
                return platform::Error::New(method + " is already routed at " + std::string(path));
            }
        }
    }
    for (std::string& method : methodList) {
        node->routes.push_back({std::move(method), parameterNames, handler});
    }
    return {};
}

void Router::Dispatch(platform::http::RequestContext& ctx) const { DispatchOn(*tree_, ctx); }

void Router::DispatchOn(const Tree& tree, platform::http::RequestContext& ctx) {
    Captures captures;
    Match match;
    Walk(tree.root, ctx.Path(), ctx.Method(), captures, match);
    if (!match.route) {
        if (match.allowed.empty()) {
            Answer(ctx, 404, "Not Found");
            return;
        }
        std::string allow;
        for (std::string_view method : match.allowed) {
            if (!allow.empty()) allow.append(", ");
            allow.append(method);
        }
        Answer(ctx, 405, "Method Not Allowed");
        // Set after Answer, which begins by resetting the response.
        ctx.SetResponseHeader("Allow", allow);
        return;
    }
    const Route& route = *match.route;
    // Each parameter or rest step gave the route one name and the walk one capture, in the same
    // order, so the indexes agree.
    for (std::size_t i = 0; i < route.parameterNames.size(); ++i) {
        ctx.SetUserValue(route.parameterNames[i], match.captures[i]);
    }
    if (platform::Error error = route.handler(ctx)) Answer(ctx, 500, error.Text());
}

platform::http::Handler Router::Dispatcher() const {
    // The closure shares ownership of the tree, so it keeps working after the Router is gone, and
    // it sees routes added after it was made.
    return [tree = std::shared_ptr<const Tree>(tree_)](platform::http::RequestContext& ctx) {
        DispatchOn(*tree, ctx);
    };
}

}  // namespace platform::router
