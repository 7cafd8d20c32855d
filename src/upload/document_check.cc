/*
 * Decides whether a spool file carries a PDF. check_document searches the head of the file for the
 * PDF header and reports where it starts. Failing that, classify names the format from the very
 * first bytes, and the user message gives that name with the first twelve bytes in hexadecimal.
 */
#include "upload/document_check.h"

#include <algorithm>

#include <fmt/format.h>

namespace drukvink::upload {
namespace {

constexpr std::string_view kPdfHeader = "%PDF";
constexpr std::string_view kPjlEscape = "\x1b%-12345X";
constexpr std::string_view kPostScriptHeader = "%!PS";
constexpr std::string_view kZipHeader = "PK";

// Drivers put at most a short job envelope in front of the PDF, so only the head is searched.
constexpr std::size_t kSearchWindow = 1024;
constexpr std::size_t kShownBytes = 12;

std::string_view classify(std::string_view bytes) {
    // With fewer than two bytes no signature can match.
    if (bytes.size() < 2) {
        return kFormatUnknown;
    }
    if (bytes.starts_with(kZipHeader)) {
        return kFormatZip;
    }
    // The escape comes before the PostScript test: a PJL envelope around PostScript is
    // reported as PJL.
    if (bytes.starts_with(kPjlEscape)) {
        return kFormatPjl;
    }
    if (bytes.starts_with(kPostScriptHeader)) {
        return kFormatPostScript;
    }
    return kFormatUnknown;
}

std::string first_bytes_hex(std::string_view bytes) {
    std::string text;
    for (const char c : bytes.substr(0, kShownBytes)) {
        if (!text.empty()) {
            text += ' ';
        }
        // Two lowercase hex digits per byte, separated by spaces: a file starting with PK shows 50
        // 4b.
        text += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return text;
}

}  // namespace

DocumentCheck check_document(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, std::min(bytes.size(), kSearchWindow));
    // The header may sit behind an envelope: a 40-byte PJL prefix gives offset 40. A header that
    // does not end within the first 1024 bytes is not found, and the file is then classified.
    if (const std::size_t at = head.find(kPdfHeader); at != std::string_view::npos) {
        return PdfFound{.offset = at};
    }
    const std::string_view format = classify(bytes);
    return NotPdf{
        .format = format,
        .message = fmt::format(
            "Het printbestand is geen PDF (gedetecteerd formaat: {}, eerste bytes: {}). "
            "Verwijder de printer en installeer Drukvink opnieuw, of neem contact op met "
            "support.",
            format, first_bytes_hex(bytes)),
    };
}

DocumentCheck check_document(std::span<const std::uint8_t> bytes) {
    return check_document(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace drukvink::upload
