#include "marker_texture/marker_texture.hpp"

#include <cstring>

namespace marker_texture {

bool build_signature_record(SignatureRecord& record, const char* identifier, std::size_t length)
{
    if (length > max_identifier_length) return false;
    if (length != 0 && std::memchr(identifier, 0, length) != nullptr) return false;
    record.fill(0);
    std::memcpy(record.data(), signature_magic, sizeof signature_magic);  // with its zero byte
    if (length != 0) std::memcpy(record.data() + identifier_field_offset, identifier, length);  // may be null then
    // The identifier's terminator and the padding after it are the zeros from fill().
    return true;
}

bool build_marker(MarkerImage& image, const char* identifier, std::size_t length)
{
    SignatureRecord record;
    if (!build_signature_record(record, identifier, length)) return false;
    image = texture_template;
    std::memcpy(image.data() + signature_offset, record.data(), record.size());
    return true;
}

}  // namespace marker_texture
