// Build-time tool: takes the descriptor set that protoc wrote for one schema
// file, gzips the file's descriptor (maximum level, no file name, modification
// time 0) and writes a C++ source that holds the compressed bytes, handed out
// by a function of the given qualified name.
//
//   embed_descriptor <descriptor set> <output .cpp> <namespace::Function>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::optional<std::uint64_t> ReadVarint(std::span<const std::uint8_t>& in) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
        const std::uint8_t byte = in.front();
        in = in.subspan(1);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80u) == 0) return value;
    }
    return std::nullopt;
}

// The one file of a descriptor set, as the bytes protoc wrote for it: the set
// is field 1 (length-delimited) repeated, and it must hold exactly one file.
std::optional<std::span<const std::uint8_t>> OnlyFile(std::span<const std::uint8_t> set) {
    constexpr std::uint64_t kFileTag = (1u << 3) | 2u;
    if (ReadVarint(set) != kFileTag) return std::nullopt;
    const auto length = ReadVarint(set);
    if (!length || *length != set.size()) return std::nullopt;
    return set;
}

std::optional<std::vector<std::uint8_t>> Gzip(std::span<const std::uint8_t> data) {
    z_stream stream{};
    constexpr int kGzipWindowBits = 15 + 16;
    constexpr int kMemLevel = 8;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

std::string Source(std::span<const std::uint8_t> compressed, std::string_view qualifiedName,
                   std::string_view setPath) {
    const auto split = qualifiedName.rfind("::");
    const std::string_view ns = qualifiedName.substr(0, split);
    const std::string_view function = qualifiedName.substr(split + 2);

    std::ostringstream out;
    const auto slash = setPath.rfind('/');
    const std::string_view setName =
        slash == std::string_view::npos ? setPath : setPath.substr(slash + 1);
    out << "// Made at build time by embed_descriptor from " << setName << ".\n"
        << "#include <cstdint>\n#include <span>\n\n"
        << "namespace " << ns << " {\n\nnamespace {\n\n"
        << "constexpr std::uint8_t kCompressed[" << compressed.size() << "] = {";
    for (std::size_t i = 0; i < compressed.size(); ++i) {
        if (i % 16 == 0) out << "\n   ";
        char byte[8];
        std::snprintf(byte, sizeof byte, " 0x%02x,", compressed[i]);
        out << byte;
    }
    out << "\n};\n\n}  // namespace\n\n"
        << "std::span<const std::uint8_t> " << function << "() { return kCompressed; }\n\n"
        << "}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[3]).rfind("::") == std::string_view::npos) {
        std::fprintf(stderr, "usage: embed_descriptor <descriptor set> <output .cpp> <ns::Name>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream read;
    if (!in.is_open() || !(read << in.rdbuf())) {
        std::fprintf(stderr, "embed_descriptor: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string bytes = std::move(read).str();
    const std::span<const std::uint8_t> set(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    const auto file = OnlyFile(set);
    if (!file) {
        std::fprintf(stderr, "embed_descriptor: %s does not hold exactly one file\n", argv[1]);
        return 1;
    }
    const auto compressed = Gzip(*file);
    if (!compressed) {
        std::fprintf(stderr, "embed_descriptor: compression failed\n");
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << Source(*compressed, argv[3], argv[1]);
    out.close();
    if (!out) {
        std::fprintf(stderr, "embed_descriptor: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
