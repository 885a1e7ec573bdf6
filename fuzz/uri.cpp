// Fuzz target: a request target split at its first "?" into the path, read
// as handlers see it, and the query, split into arguments.
#include "platform/http/uri.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"

namespace {

using platform::http::QueryArg;

// Keeps every input quick to run.
constexpr std::size_t kMaxInput = 4096;

using fuzz::Check;

void CheckPath(std::string_view raw) {
    const std::string path = platform::http::NormalisePath(raw);
    // Rooted, no empty segment but a trailing one, nothing left to resolve.
    Check(!path.empty() && path.front() == '/');
    Check(path.find("//") == std::string::npos);
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view segment = std::string_view(path).substr(start, end - start);
        Check(segment != "." && segment != "..");
        start = end + 1;
    }
    // Decoding never grows the text, so neither does normalising (bar the root).
    Check(path.size() <= raw.size() + 1);

    // A reused buffer gives the same path as a fresh one.
    std::string reused = "/left/over/from/an/earlier/request";
    platform::http::NormalisePathInto(raw, reused);
    Check(reused == path);
}

void CheckQuery(std::string_view raw) {
    const std::vector<QueryArg> args = platform::http::ParseQuery(raw);
    std::size_t pieces = 1;
    for (char c : raw) pieces += c == '&' ? 1 : 0;
    Check(args.size() <= pieces);
    for (const QueryArg& arg : args) {
        Check(!arg.name.empty() || !arg.value.empty());
        Check(arg.name.size() + arg.value.size() <= raw.size());
    }

    // Appending keeps what was there and adds the same arguments.
    std::vector<QueryArg> appended = {{"kept", "value", true}};
    platform::http::ParseQueryInto(raw, appended);
    Check(appended.size() == args.size() + 1 &&
          appended.front() == QueryArg{"kept", "value", true});
    Check(std::vector<QueryArg>(appended.begin() + 1, appended.end()) == args);

    for (bool plusAsSpace : {false, true}) {
        Check(platform::http::PercentDecode(raw, plusAsSpace).size() <= raw.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const std::size_t question = target.find('?');
#ifdef FUZZ_PLANTED_FAULT
    // Built only into the test-only target that scripts/fuzz's tests run: any query aborts.
    Check(question == std::string_view::npos);
#endif
    CheckPath(target.substr(0, question));
    CheckQuery(question == std::string_view::npos ? std::string_view()
                                                  : target.substr(question + 1));
    return 0;
}
