/*
 * Checks the printer's identity values and its Get-Printer-Attributes answer. printer_uuid,
 * printer_more_info and printer_up_time are tested on fixed inputs. The full answer is rebuilt
 * byte by byte with the ipp_bytes helpers and compared with what handle_request returns from a new
 * IppPrinter, first for a plain request and then for one that narrows requested-attributes.
 */
#include "ipp/printer_attributes.h"

#include <gtest/gtest.h>

#include "ipp/codec.h"
#include "ipp/ipp_bytes.h"
#include "ipp/ipp_service.h"

namespace drukvink::ipp {
namespace {

using namespace bytes;
using namespace std::chrono_literals;

TEST(PrinterIdentity, UuidComesFromTheNameAlone) {
    EXPECT_EQ(printer_uuid("tronkveld"), "urn:uuid:647e55a8-95ae-4232-9d1a-19cf2ce69376");
    EXPECT_EQ(printer_uuid("tronkveld"), printer_uuid(std::string("tronk") + "veld"));
    EXPECT_NE(printer_uuid("tronkveld2"), printer_uuid("tronkveld"));
    const std::string other = printer_uuid("");
    // The 45 characters are the 9 of "urn:uuid:" plus the 36 of a UUID. Index 23 is the version
    // digit (UUID position 14). Index 28 is the variant digit (position 19), which must be 8, 9, a
    // or b.
    ASSERT_EQ(other.size(), 45u);
    EXPECT_EQ(other[23], '4');                                          // version 4
    EXPECT_NE(std::string("89ab").find(other[28]), std::string::npos);  // variant 1
}

TEST(PrinterIdentity, MoreInfoAndUpTime) {
    // The link keeps the host and port of the printer URI, switches the scheme to http and drops
    // the path.
    EXPECT_EQ(printer_more_info("ipp://127.0.0.1:6310/ipp/print"), "http://127.0.0.1:6310");
    const auto start = std::chrono::steady_clock::time_point{};
    // Up time is whole elapsed seconds, truncated, and never below 1. So 0 ms and 1999 ms both
    // give 1, 2 s gives 2, and 3600.999 s gives 3600.
    EXPECT_EQ(printer_up_time(start, start), 1u);
    EXPECT_EQ(printer_up_time(start, start + 1999ms), 1u);
    EXPECT_EQ(printer_up_time(start, start + 2s), 2u);
    EXPECT_EQ(printer_up_time(start, start + 3600s + 999ms), 3600u);
}

std::string kw(std::string_view name, std::string_view value) {
    return item(0x44, name, value);
}
std::string integer(unsigned tag, std::string_view name, std::uint32_t v) {
    return item(tag, name, u32(v));
}
// A collection member is a memberAttrName item (0x4A) with an empty name, whose value is the
// member's name, followed by the member's value under an empty name.
std::string member_int(std::string_view name, std::uint32_t v) {
    return item(0x4A, "", name) + item(0x21, "", u32(v));
}
std::string size_members(std::uint32_t x, std::uint32_t y) {
    return member_int("x-dimension", x) + member_int("y-dimension", y);
}
std::string media_col_members(std::uint32_t x, std::uint32_t y) {
    // media-size is itself a nested collection, opened with 0x34 and closed with 0x37, and is
    // followed by four margins of zero.
    return item(0x4A, "", "media-size") + item(0x34, "", "") + size_members(x, y) +
           item(0x37, "", "") + member_int("media-top-margin", 0) +
           member_int("media-bottom-margin", 0) + member_int("media-left-margin", 0) +
           member_int("media-right-margin", 0);
}
// A collection opens with begCollection (0x34), which carries the name and an empty value, and
// closes with endCollection (0x37), whose name and value are both empty.
std::string collection(std::string_view name, const std::string& members) {
    return item(0x34, name, "") + members + item(0x37, "", "");
}

// The whole answer written out attribute by attribute, without the program's writer.
std::string expected_printer_attributes(std::uint32_t request_id, std::uint32_t up_time) {
    const std::string uri = "ipp://127.0.0.1:6310/ipp/print";
    // 0x04 opens the printer-attributes group. Each further value of a multi-valued attribute is
    // an item with an empty name, as in operations-supported below.
    std::string a = octet(0x04);
    a += item(0x45, "printer-uri-supported", uri);
    a += kw("uri-security-supported", "none");
    a += kw("uri-authentication-supported", "none");
    a += item(0x42, "printer-name", "tronkveld");
    a += item(0x41, "printer-info", "tronkveld - online printopdracht aanmaken");
    a += item(0x41, "printer-make-and-model", "tronkveld Virtual Printer");
    a += item(0x45, "printer-more-info", "http://127.0.0.1:6310");
    a += item(0x41, "printer-location", "Lokale virtuele printer");
    a += item(0x45, "printer-uuid", "urn:uuid:647e55a8-95ae-4232-9d1a-19cf2ce69376");
    a += item(0x41, "printer-device-id", "MFG:tronkveld;MDL:Virtual Printer;CMD:PDF;");
    a += integer(0x23, "printer-state", 3);
    a += kw("printer-state-reasons", "none");
    a += integer(0x23, "operations-supported", 2);
    for (std::uint32_t op : {4, 5, 6, 8, 9, 10, 11, 60})
        a += integer(0x23, "", op);
    a += kw("ipp-features-supported", "ipp-everywhere");
    a += kw("identify-actions-default", "display");
    a += kw("identify-actions-supported", "display");
    a += kw("ipp-versions-supported", "1.1") + kw("", "2.0");
    a += item(0x47, "charset-configured", "utf-8");
    a += item(0x47, "charset-supported", "utf-8");
    a += item(0x48, "natural-language-configured", "en");
    a += item(0x48, "generated-natural-language-supported", "en");
    a += item(0x49, "document-format-default", "application/pdf");
    a += item(0x49, "document-format-supported", "application/pdf") +
         item(0x49, "", "application/octet-stream");
    a += item(0x22, "printer-is-accepting-jobs", octet(1));
    a += integer(0x21, "queued-job-count", 0);
    a += kw("pdl-override-supported", "attempted");
    a += integer(0x21, "printer-up-time", up_time);
    a += kw("compression-supported", "none");
    a += item(0x22, "color-supported", octet(1));
    a += kw("sides-supported", "one-sided") + kw("", "two-sided-long-edge");
    a += kw("sides-default", "one-sided");
    a += integer(0x21, "copies-default", 1);
    // rangeOfInteger (0x33) packs the lower and upper bounds, 1 and 999, as two 4-byte values in
    // one item.
    a += item(0x33, "copies-supported", u32(1) + u32(999));
    a += integer(0x23, "finishings-default", 3);
    a += integer(0x23, "finishings-supported", 3);
    a += integer(0x23, "orientation-requested-default", 3);
    a += integer(0x23, "orientation-requested-supported", 3) + integer(0x23, "", 4);
    a += integer(0x23, "print-quality-default", 4);
    a += integer(0x23, "print-quality-supported", 3) + integer(0x23, "", 4) + integer(0x23, "", 5);
    a += kw("print-color-mode-default", "color");
    a += kw("print-color-mode-supported", "auto") + kw("", "color") + kw("", "monochrome");
    // A resolution (0x32) is two 4-byte resolutions followed by one unit octet.
    a += item(0x32, "printer-resolution-default", u32(600) + u32(600) + octet(3));
    a += item(0x32, "printer-resolution-supported", u32(600) + u32(600) + octet(3));
    a += kw("output-bin-default", "face-down");
    a += kw("output-bin-supported", "face-down");
    a += kw("job-creation-attributes-supported", "copies");
    for (const char* v : {"finishings", "media", "media-col", "orientation-requested", "output-bin",
                          "print-color-mode", "print-quality", "printer-resolution", "sides"}) {
        a += kw("", v);
    }
    a += kw("media-default", "iso_a4_210x297mm");
    a += kw("media-ready", "iso_a4_210x297mm");
    a += kw("media-supported", "iso_a4_210x297mm") + kw("", "na_letter_8.5x11in");
    a += kw("media-type-supported", "stationery");
    a += kw("media-source-supported", "auto");
    a += integer(0x21, "media-top-margin-supported", 0);
    a += integer(0x21, "media-bottom-margin-supported", 0);
    a += integer(0x21, "media-left-margin-supported", 0);
    a += integer(0x21, "media-right-margin-supported", 0);
    // Dimensions are in hundredths of a millimetre. 21000 x 29700 is A4's 210 x 297 mm, and 21590
    // x 27940 is letter's 215.9 x 279.4 mm.
    a += collection("media-size-supported", size_members(21000, 29700)) +
         collection("", size_members(21590, 27940));
    a += collection("media-col-database", media_col_members(21000, 29700)) +
         collection("", media_col_members(21590, 27940));
    a += collection("media-col-default", media_col_members(21000, 29700));
    a += collection("media-col-ready", media_col_members(21000, 29700));
    a += kw("media-col-supported", "media-size");
    for (const char* v :
         {"media-top-margin", "media-bottom-margin", "media-left-margin", "media-right-margin"}) {
        a += kw("", v);
    }
    // Where a request puts its operation, the response header puts status 0 (successful-ok). The
    // operation group, the printer group and the end tag 0x03 follow.
    return head(0, request_id) + operation_group() + a + octet(0x03);
}

TEST(GetPrinterAttributes, AnswersAllSixtyAttributesByteForByte) {
    IppPrinter server("tronkveld", 6310, {});
    const std::string plain = head(0x000B, 21) + operation_group() + octet(0x03);
    // The server was created just before the request, so it has been up under 2 s and
    // printer-up-time is the floor of 1.
    EXPECT_EQ(handle_request(server, plain), IppReply(expected_printer_attributes(21, 1)));

    // What the client asks for makes no difference, nor does the version it speaks.
    const std::string narrowed = head(0x000B, 22, 2, 0) + operation_group() +
                                 kw("requested-attributes", "printer-state") +
                                 kw("", "printer-name") + octet(0x03);
    // Only the request id differs from the plain answer. The expected header is built with head's
    // defaults, not the 2, 0 passed in the request.
    EXPECT_EQ(handle_request(server, narrowed), IppReply(expected_printer_attributes(22, 1)));
}

}  // namespace
}  // namespace drukvink::ipp
