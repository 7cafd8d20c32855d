#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace drukvink::upload {

// The spool file carries a PDF that starts `offset` bytes in; everything from there to the very
// end of the file is the PDF part, trailing envelope bytes included.
struct PdfFound {
    std::size_t offset;

    friend bool operator==(const PdfFound&, const PdfFound&) = default;
};

// The spool file carries no PDF: the recognised format and the message shown to the user.
struct NotPdf {
    std::string_view format;  // one of the four format names below
    std::string message;

    friend bool operator==(const NotPdf&, const NotPdf&) = default;
};

using DocumentCheck = std::variant<PdfFound, NotPdf>;

inline constexpr std::string_view kFormatZip = "OXPS/XPS (zip)";
inline constexpr std::string_view kFormatPjl = "PJL zonder PDF-inhoud";
inline constexpr std::string_view kFormatPostScript = "PostScript";
inline constexpr std::string_view kFormatUnknown = "onbekend";

// Looks for a PDF header within the first 1024 bytes and otherwise names what the file seems
// to be. Reads nothing beyond those bytes and copies nothing.
[[nodiscard]] DocumentCheck check_document(std::string_view bytes);
[[nodiscard]] DocumentCheck check_document(std::span<const std::uint8_t> bytes);

}  // namespace drukvink::upload
