// What every fuzz target shares: a broken invariant aborts, naming its line,
// so that libFuzzer and the replay both report it; and no single allocation
// may be huge, so an input that makes code reserve what a peer declared shows
// up in every build (the sanitizers refuse it, a plain build throws).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void Check(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (holds) return;
    std::fprintf(stderr, "fuzz invariant broken at %s:%d\n", file, line);
    std::abort();
}

}  // namespace fuzz

extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=2048:allocator_may_return_null=0";
}
extern "C" const char* __tsan_default_options() {
    return "max_allocation_size_mb=2048:allocator_may_return_null=0";
}
