/*
 * Tests check_document, which looks for a PDF header in a print file's bytes. It answers either
 * the header's offset or a NotPdf carrying a guessed format and a user message. Each table row
 * runs under SCOPED_TRACE, so a failing row names itself. The rows pin down the 1024-byte search
 * window, the rule that the first header wins, the ZIP, PJL and PostScript guesses, the hex dump
 * in the message, and equal answers for text and byte spans.
 */
#include "upload/document_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drukvink::upload {
namespace {

using namespace std::string_literals;

const std::string pjl_header =
    "\x1b%-12345X@PJL JOB NAME=\"brief\"\r\n@PJL ENTER LANGUAGE=PDF\r\n"s;
const std::string pjl_trailer = "\x1b%-12345X@PJL EOJ\r\n\x1b%-12345X"s;
const std::string pdf = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"s;

// Spaces hold no "%PDF" and no format signature, so they push content to a chosen offset and show
// up as "20" in a hex dump.
std::string filler(std::size_t length) {
    return std::string(length, ' ');
}

// Builds the exact message NotPdf must carry; the format label and the hex of the first bytes sit
// inside the parentheses, so each row only supplies those two parts.
std::string expected_message(std::string_view format, std::string_view hex) {
    return "Het printbestand is geen PDF (gedetecteerd formaat: "s + std::string(format) +
           ", eerste bytes: " + std::string(hex) +
           "). Verwijder de printer en installeer Drukvink opnieuw, of neem contact op met "
           "support.";
}

TEST(CheckDocument, FindsThePdfHeaderWithinTheFirst1024Bytes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t offset;
    };
    // 1020 spaces plus "%PDF" put the header on bytes 1020 to 1023, so its last byte is still
    // inside the window. The ZIP and NUL rows show that a signature or a binary prefix ahead of
    // the header does not stop the search.
    const std::vector<Case> cases = {
        {"starts with the header", pdf, 0},
        {"exactly the four header bytes", "%PDF"s, 0},
        {"PJL envelope around the PDF", pjl_header + pdf + pjl_trailer, pjl_header.size()},
        {"header ends on byte 1023 of a 1024-byte file", filler(1020) + "%PDF", 1020},
        {"header ends on byte 1023 of a longer file", filler(1020) + pdf, 1020},
        {"first of two headers wins", "xx%PDF-1.4 %PDF-1.7"s, 2},
        {"a ZIP signature does not hide a PDF", "PK\x03\x04%PDF-1.4"s, 4},
        {"binary prefix with NUL bytes", "\x00\x00\xff%PDF"s, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_document(c.bytes), DocumentCheck(PdfFound{.offset = c.offset}));
    }
}

// The offset is used as a cut: the PJL prefix goes, while the closing PJL lines after %%EOF stay
// with the PDF.
TEST(CheckDocument, KeepsEverythingAfterThePdfIncludingTheClosingEnvelope) {
    const std::string file = pjl_header + pdf + pjl_trailer;
    const auto result = check_document(file);
    ASSERT_TRUE(std::holds_alternative<PdfFound>(result));
    const std::string_view part = std::string_view(file).substr(std::get<PdfFound>(result).offset);
    EXPECT_EQ(part, pdf + pjl_trailer);
    EXPECT_EQ(part.size(), file.size() - pjl_header.size());
}

TEST(CheckDocument, NamesTheFormatAndShowsTheFirstBytesWhenThereIsNoPdf) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string_view format;
        const char* hex;
    };
    // The hex part shows at most twelve bytes, as the longer PJL and PostScript rows show. The
    // escape needs all nine bytes to count as PJL, and PostScript counts only at byte 0. With 1021
    // spaces the header would end on byte 1024, just past the window, so a PJL file with a PDF
    // that far in is reported as PJL.
    const std::vector<Case> cases = {
        {"empty file", "", kFormatUnknown, ""},
        {"one byte", "A", kFormatUnknown, "41"},
        {"three bytes of a PDF header", "%PD", kFormatUnknown, "25 50 44"},
        {"five bytes", "hallo", kFormatUnknown, "68 61 6c 6c 6f"},
        {"bytes are zero-padded lowercase", "\x00\x1b\xff"s, kFormatUnknown, "00 1b ff"},
        {"ZIP container", "PK\x03\x04\x14\x00\x06\x00"s, kFormatZip, "50 4b 03 04 14 00 06 00"},
        {"just the two ZIP letters", "PK", kFormatZip, "50 4b"},
        {"PJL without a PDF", pjl_header + "@PJL ENTER LANGUAGE=PCL\r\n", kFormatPjl,
         "1b 25 2d 31 32 33 34 35 58 40 50 4a"},
        {"the bare nine-byte PJL escape", "\x1b%-12345X", kFormatPjl, "1b 25 2d 31 32 33 34 35 58"},
        {"an eight-byte PJL escape is cut short", "\x1b%-12345", kFormatUnknown,
         "1b 25 2d 31 32 33 34 35"},
        {"PostScript", "%!PS-Adobe-3.0\n%%Pages: 1\n", kFormatPostScript,
         "25 21 50 53 2d 41 64 6f 62 65 2d 33"},
        {"PJL around PostScript counts as PJL",
         "\x1b%-12345X@PJL ENTER LANGUAGE=POSTSCRIPT\r\n%!PS-Adobe-3.0\n", kFormatPjl,
         "1b 25 2d 31 32 33 34 35 58 40 50 4a"},
        {"PostScript is only seen at the start", " %!PS-Adobe-3.0\n", kFormatUnknown,
         "20 25 21 50 53 2d 41 64 6f 62 65 2d"},
        {"header starting at byte 1021 is not seen", filler(1021) + pdf, kFormatUnknown,
         "20 20 20 20 20 20 20 20 20 20 20 20"},
        {"PJL header and a PDF too far in", pjl_header + filler(1021 - pjl_header.size()) + pdf,
         kFormatPjl, "1b 25 2d 31 32 33 34 35 58 40 50 4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_document(c.bytes),
                  DocumentCheck(
                      NotPdf{.format = c.format, .message = expected_message(c.format, c.hex)}));
    }
}

// With no bytes the hex part is empty, so the closing parenthesis follows the label directly.
TEST(CheckDocument, EmptyFileClosesTheParenthesisRightAfterTheLabel) {
    const auto result = check_document(std::string_view());
    ASSERT_TRUE(std::holds_alternative<NotPdf>(result));
    EXPECT_NE(std::get<NotPdf>(result).message.find("eerste bytes: )."), std::string::npos);
}

// The span overload must agree with the string overload, including the ZIP guess made from four
// raw bytes.
TEST(CheckDocument, ByteSpansGiveTheSameAnswerAsText) {
    const std::string file = pjl_header + pdf;
    const std::vector<std::uint8_t> bytes(file.begin(), file.end());
    EXPECT_EQ(check_document(std::span<const std::uint8_t>(bytes)), check_document(file));
    const std::vector<std::uint8_t> zip = {0x50, 0x4b, 0x03, 0x04};
    EXPECT_EQ(std::get<NotPdf>(check_document(std::span<const std::uint8_t>(zip))).format,
              kFormatZip);
}

}  // namespace
}  // namespace drukvink::upload
