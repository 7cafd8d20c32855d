/*
 * Encodes pieces of the IPP wire format by hand so tests can compare against them: big-endian 16-
 * and 32-bit numbers, single octets, attribute items, request headers and the usual operation
 * group.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Hand-built IPP bytes for tests, independent of the program's own writer.
namespace drukvink::ipp::bytes {

// Big-endian, keeping only the low 16 bits of v, so 0x1234 gives the bytes 0x12, 0x34.
inline std::string u16(unsigned v) {
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string u32(std::uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

inline std::string octet(unsigned v) {
    return std::string(1, static_cast<char>(v));
}

// One attribute item: the tag octet, a two-byte name length, the name, a two-byte value length,
// then the value.
inline std::string item(unsigned tag, std::string_view name, std::string_view value) {
    return octet(tag) + u16(static_cast<unsigned>(name.size())) + std::string(name) +
           u16(static_cast<unsigned>(value.size())) + std::string(value);
}

// Eight bytes: major and minor version, the operation (or the status, in a response), then the
// request id.
inline std::string head(unsigned operation, std::uint32_t request_id, unsigned major = 1,
                        unsigned minor = 1) {
    return octet(major) + octet(minor) + u16(operation) + u32(request_id);
}

// The operation attributes every real client sends first.
inline std::string operation_group() {
    // The charset item is 28 bytes and the language item 34, so the group is 63 bytes including
    // its tag.
    return octet(0x01) + item(0x47, "attributes-charset", "utf-8") +
           item(0x48, "attributes-natural-language", "en");
}

}  // namespace drukvink::ipp::bytes
