// Any spool file content is classified without a fault, and the answer agrees with the bytes.
#include "upload/document_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "fuzz_support.h"

using drukvink::fuzz::require;
namespace upload = drukvink::upload;

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = drukvink::fuzz::as_text(data, size);
    const auto check = upload::check_document(bytes);
    require(check == upload::check_document(std::span<const std::uint8_t>(data, size)),
            "both overloads agree");

    const auto head = bytes.substr(0, 1024);
    if (const auto* found = std::get_if<upload::PdfFound>(&check)) {
        require(found->offset + 4 <= head.size(), "the PDF header lies in the first 1024 bytes");
        require(bytes.substr(found->offset, 4) == "%PDF", "the offset points at the header");
        require(head.find("%PDF") == found->offset, "the first header is the one found");
        return 0;
    }
    const auto& not_pdf = std::get<upload::NotPdf>(check);
    require(head.find("%PDF") == std::string_view::npos, "a PDF header in the head is found");
    // The format is decided by the first bytes alone, in this order.
    const std::string_view expected = bytes.starts_with("PK")             ? upload::kFormatZip
                                      : bytes.starts_with("\x1b%-12345X") ? upload::kFormatPjl
                                      : bytes.starts_with("%!PS") ? upload::kFormatPostScript
                                                                  : upload::kFormatUnknown;
    require(not_pdf.format == expected, "the format follows from the first bytes");
    require(not_pdf.message.find(fmt::format("formaat: {}, eerste bytes: ", expected)) !=
                std::string::npos,
            "the message names the format");
    // The first bytes are shown as at most twelve two-digit pairs: "xx" plus " xx" per byte.
    const auto shown = not_pdf.message.find("eerste bytes: ") + 14;
    const auto end = not_pdf.message.find(')', shown);
    const std::size_t pairs = std::min<std::size_t>(bytes.size(), 12);
    require(end - shown == (pairs == 0 ? 0 : pairs * 3 - 1), "twelve bytes at most are shown");
    return 0;
}
