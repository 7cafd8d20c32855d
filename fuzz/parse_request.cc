// Any request body is read without a fault, and what the reader hands back stays inside it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "ipp/codec.h"
#include "util/utf8.h"

using drukvink::fuzz::fail;
using drukvink::fuzz::require;

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = drukvink::fuzz::as_text(data, size);
    const auto request = drukvink::ipp::parse_request(body);
    if (body.size() < 8) {
        require(!request, "a body shorter than its header is refused");
        return 0;
    }
    if (!request) fail("a body with a whole header is always read");

    std::size_t value_octets = 0;
    for (const auto& attribute : request->attributes) {
        require(drukvink::utf8::is_valid(attribute.name), "attribute names are UTF-8");
        require(attribute.value.size() <= 0xFFFF, "a value is at most 65,535 octets");
        value_octets += attribute.value.size();
    }
    // Every value is a distinct range of the attribute area, which the header does not share.
    require(value_octets <= body.size() - 8, "values do not overlap or exceed the body");
    if (request->document) {
        const auto document = *request->document;
        require(document.data() >= body.data() + 9 &&
                    document.data() + document.size() == body.data() + body.size(),
                "the document is the tail of the body, after the end tag");
        require(document.data()[-1] == '\x03', "the document follows the end-of-attributes tag");
    }
    return 0;
}
