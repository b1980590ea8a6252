// What a run of sealforge should leave behind and print, for the end-to-end tests.
#pragma once

#include "marker_reader.hpp"
#include "marker_texture/marker_texture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

inline std::string creation_line(const std::string& path, const std::string& id)
{
    return "Creating texture <" + path + "> with id '" + id + "'\n";
}

// Standard output is in text mode on Windows: line feeds arrive as CR LF.
inline std::string lines(std::string text)
{
#ifdef _WIN32
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
#endif
    return text;
}

inline std::string reason(int error)
{
    return std::strerror(error);
}

// The finished file for `id`, put together here from the template and the
// record's layout rather than by the code under test.
inline std::vector<std::uint8_t> marker_bytes(const std::string& id)
{
    const auto& tpl = marker_texture::texture_template;
    std::vector<std::uint8_t> bytes(tpl.begin(), tpl.end());
    std::fill(bytes.begin() + 1166, bytes.begin() + 1422, 0);
    const std::string head = std::string("QELMLIB_MAGIC\0", 14) + id;
    std::copy(head.begin(), head.end(), bytes.begin() + 1166);
    return bytes;
}

// A finished marker, checked by its structure: the template everywhere but
// level 1's pixel data, which hold the magic, a zero byte, the identifier
// unchanged and zeros after it.
inline void expect_marker(const std::vector<std::uint8_t>& bytes, const std::string& id)
{
    ASSERT_EQ(bytes.size(), 1428u);
    const auto& tpl = marker_texture::texture_template;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1166, tpl.begin())) << "header or level 0 changed";
    EXPECT_TRUE(std::equal(bytes.begin() + 1422, bytes.end(), tpl.begin() + 1422)) << "end marker changed";
    EXPECT_EQ(std::string(bytes.begin() + 1166, bytes.begin() + 1180), std::string("QELMLIB_MAGIC\0", 14));
    ASSERT_LE(id.size(), 241u);
    EXPECT_EQ(std::string(bytes.begin() + 1180, bytes.begin() + 1180 + id.size()), id);
    for (std::size_t at = 1180 + id.size(); at < 1422; ++at) ASSERT_EQ(bytes[at], 0) << "at " << at;

    marker_reader::Texture texture;
    std::string error;
    ASSERT_TRUE(marker_reader::read_texture(bytes, texture, error)) << error;
    ASSERT_EQ(texture.levels.size(), 2u);
    EXPECT_EQ(texture.levels[1].header_offset, 1159u);
    EXPECT_EQ(texture.levels[1].width, 64u);
    EXPECT_EQ(texture.levels[1].height, 4u);
    EXPECT_EQ(texture.levels[1].data_size, 256u);
}
