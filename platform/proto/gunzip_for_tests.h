// Test support: reads back a stored gzip stream. The system itself never
// decompresses a descriptor; tests do, to check what was stored.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform::proto {

// The content of one complete gzip stream, or nothing when `compressed` is not one.
inline std::optional<std::string> GunzipForTests(std::span<const std::uint8_t> compressed) {
    z_stream stream{};
    constexpr int kGzipOnlyWindowBits = 15 + 16;
    if (inflateInit2(&stream, kGzipOnlyWindowBits) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[4096];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace platform::proto
