#include "layer_detect.hpp"

#include <cstdint>
#include <cstring>

namespace layers {
namespace {

bool starts_with(const unsigned char* head, std::size_t size, const char* magic, std::size_t length)
{
    return size >= length && std::memcmp(head, magic, length) == 0;
}

std::uint32_t le32(const unsigned char* p)
{
    return p[0] | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// zstd and lz4 both know skippable frames: 0x184D2A50-5F.
bool skippable_frame(const unsigned char* head, std::size_t size)
{
    return size >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18;
}

// bzip2: "BZh", the block size, then a block or the end of the stream.
bool bzip2_stream(const unsigned char* head, std::size_t size)
{
    return size >= 10 && starts_with(head, size, "BZh", 3) && head[3] >= '1' && head[3] <= '9' &&
           (std::memcmp(head + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
            std::memcmp(head + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0);
}

// The .lzma header has no signature: its properties byte, a dictionary size
// of the forms the encoders write, and a size that is unknown or plausible.
bool lzma_alone(const unsigned char* head, std::size_t size)
{
    if (size < 13 || head[0] >= 9 * 5 * 5)
        return false;
    std::uint32_t dictionary = le32(head + 1);
    if (dictionary < 4096 && dictionary != 0)
        return false;
    bool shaped = dictionary == UINT32_MAX;
    for (int bits = 12; bits < 32 && !shaped; ++bits) {
        std::uint32_t power = std::uint32_t(1) << bits;
        shaped = dictionary == power || dictionary == power + power / 2;
    }
    if (!shaped)
        return false;
    std::uint64_t content = le32(head + 5) | std::uint64_t(le32(head + 9)) << 32;
    return content == UINT64_MAX || content < (std::uint64_t(1) << 40);
}

// A tar header: its checksum matches, and it has the POSIX or GNU magic, or
// is an old-style header with a name and a known type.
std::uint64_t octal(const unsigned char* field, std::size_t size, bool& valid)
{
    std::size_t i = 0;
    while (i < size && field[i] == ' ')
        ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits)
        value = value * 8 + (field[i] - '0');
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != 0)
            digits = 0;
    valid = digits > 0;
    return value;
}

bool tar_header(const unsigned char* head, std::size_t size)
{
    if (size < 512)
        return false;
    bool valid = false;
    std::uint64_t stored = octal(head + 148, 8, valid);
    if (!valid)
        return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        unsigned char byte = i >= 148 && i < 156 ? ' ' : head[i];
        unsigned_sum += byte;
        signed_sum += static_cast<signed char>(byte);
    }
    if (stored != unsigned_sum && static_cast<std::int64_t>(stored) != signed_sum)
        return false;
    if (std::memcmp(head + 257, "ustar", 5) == 0)
        return true;
    char type = static_cast<char>(head[156]);
    return head[0] != 0 && (type == 0 || (type >= '0' && type <= '7'));
}

// cpio: the ASCII forms, or the binary one (either byte order) with a name
// that ends where its size says.
bool cpio_header(const unsigned char* head, std::size_t size)
{
    if (starts_with(head, size, "070707", 6) || starts_with(head, size, "070701", 6) ||
        starts_with(head, size, "070702", 6))
        return true;
    if (size < 26)
        return false;
    unsigned name_size;
    if (head[0] == 0xC7 && head[1] == 0x71)
        name_size = head[20] | unsigned(head[21]) << 8;
    else if (head[0] == 0x71 && head[1] == 0xC7)
        name_size = unsigned(head[20]) << 8 | head[21];
    else
        return false;
    return name_size > 0 && 26 + name_size <= size && head[26 + name_size - 1] == 0;
}

} // namespace

bool starts_stream(Format format, const unsigned char* head, std::size_t size)
{
    switch (format) {
    case Format::gzip:
        return starts_with(head, size, "\x1f\x8b\x08", 3);
    case Format::zstd:
        return starts_with(head, size, "\x28\xb5\x2f\xfd", 4) || skippable_frame(head, size);
    case Format::xz:
        return starts_with(head, size, "\xfd" "7zXZ\0", 6);
    case Format::lz4:
        return starts_with(head, size, "\x04\x22\x4d\x18", 4) || skippable_frame(head, size);
    case Format::bzip2:
        return bzip2_stream(head, size);
    default:
        return false;
    }
}

bool detect(const unsigned char* head, std::size_t size, Format& format)
{
    static constexpr Format streams[] = {Format::gzip, Format::zstd, Format::xz, Format::lz4, Format::bzip2};
    for (Format candidate : streams)
        if (starts_stream(candidate, head, size)) {
            format = candidate;
            return true;
        }
    if (starts_with(head, size, "PK\3\4", 4) || starts_with(head, size, "PK\5\6", 4) ||
        starts_with(head, size, "PK\7\10PK\3\4", 8))
        format = Format::zip;
    else if (starts_with(head, size, "7z\xbc\xaf\x27\x1c", 6))
        format = Format::sevenzip;
    else if (cpio_header(head, size))
        format = Format::cpio;
    else if (tar_header(head, size))
        format = Format::tar;
    else if (lzma_alone(head, size))
        format = Format::lzma;
    else
        return false;
    return true;
}

} // namespace layers
