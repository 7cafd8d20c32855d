/*
 * Builds the fixed printer description this service answers Get-Printer-Attributes with, plus the
 * values it derives from the printer name and URI. The constructor encodes every attribute once
 * with IppWriter and keeps the bytes in two pieces, split where printer-up-time belongs. group
 * then joins the two pieces around a freshly encoded up-time on each call. printer_uuid,
 * printer_more_info and printer_up_time are also usable on their own.
 */
#include "ipp/printer_attributes.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "config/printer_identity.h"
#include "ipp/codec.h"

namespace drukvink::ipp {
namespace {

constexpr std::int32_t kA4Width = 21000;  // hundredths of a millimetre
constexpr std::int32_t kA4Height = 29700;
constexpr std::int32_t kLetterWidth = 21590;
constexpr std::int32_t kLetterHeight = 27940;

IppCollection media_size(std::int32_t width, std::int32_t height) {
    return IppCollection{{{"x-dimension", width}, {"y-dimension", height}}};
}

// The four zero margins agree with the media-*-margin-supported values of 0 that the constructor
// advertises.
IppCollection media_col(std::int32_t width, std::int32_t height) {
    return IppCollection{{{"media-size", media_size(width, height)},
                          {"media-top-margin", 0},
                          {"media-bottom-margin", 0},
                          {"media-left-margin", 0},
                          {"media-right-margin", 0}}};
}

// Each search resumes just past the inserted text, so a replacement that itself contains `from` is
// not matched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace

// The name is hashed with 64-bit FNV-1a, its standard offset basis and prime. No clock or random
// source is used, so equal names always give equal UUIDs.
std::string printer_uuid(std::string_view printer_name) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const char c : printer_name) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001B3ULL;
    }
    // A second 64 bits is mixed from the same hash to fill the last eight bytes.
    const std::uint64_t m = (h * 0x9E3779B97F4A7C15ULL) ^ 0x74726F6E6B76656CULL;
    std::array<std::uint8_t, 16> b{};
    // Both halves are stored big-endian: byte 0 is the top byte of h, and byte 8 is the top byte
    // of m.
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
        b[8 + i] = static_cast<std::uint8_t>(m >> (56 - 8 * i));
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
    std::string hex;
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return "urn:uuid:" + hex;
}

std::string printer_more_info(std::string_view printer_uri) {
    return replace_all(replace_all(std::string(printer_uri), "ipp://", "http://"), "/ipp/print",
                       "");
}

std::uint32_t printer_up_time(std::chrono::steady_clock::time_point started,
                              std::chrono::steady_clock::time_point now) {
    // duration_cast truncates, so 1.9 s counts as 1 and 2.0 s as 2.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(seconds));
}

// Attribute order matters here. Whatever is written before the first take() precedes
// printer-up-time in every answer, and the rest follows it, so group never has to re-encode the
// fixed attributes.
PrinterAttributes::PrinterAttributes(std::string_view printer_name, std::string_view printer_uri) {
    using namespace tag;
    IppWriter w;
    w.delimiter(kPrinterAttributes);
    w.string(kUri, "printer-uri-supported", printer_uri);
    w.string(kKeyword, "uri-security-supported", "none");
    w.string(kKeyword, "uri-authentication-supported", "none");
    w.string(kNameWithoutLanguage, "printer-name", printer_name);
    w.string(kTextWithoutLanguage, "printer-info", config::printer_info(printer_name));
    w.string(kTextWithoutLanguage, "printer-make-and-model", "tronkveld Virtual Printer");
    w.string(kUri, "printer-more-info", printer_more_info(printer_uri));
    w.string(kTextWithoutLanguage, "printer-location", config::kPrinterLocation);
    w.string(kUri, "printer-uuid", printer_uuid(printer_name));
    w.string(kTextWithoutLanguage, "printer-device-id",
             "MFG:tronkveld;MDL:Virtual Printer;CMD:PDF;");
    w.integer(kEnum, "printer-state", 3);
    w.string(kKeyword, "printer-state-reasons", "none");
    w.integers(kEnum, "operations-supported", {2, 4, 5, 6, 8, 9, 10, 11, 60});
    w.string(kKeyword, "ipp-features-supported", "ipp-everywhere");
    w.string(kKeyword, "identify-actions-default", "display");
    w.string(kKeyword, "identify-actions-supported", "display");
    w.strings(kKeyword, "ipp-versions-supported", {"1.1", "2.0"});
    w.string(kCharset, "charset-configured", "utf-8");
    w.string(kCharset, "charset-supported", "utf-8");
    w.string(kNaturalLanguage, "natural-language-configured", "en");
    w.string(kNaturalLanguage, "generated-natural-language-supported", "en");
    w.string(kMimeMediaType, "document-format-default", "application/pdf");
    w.strings(kMimeMediaType, "document-format-supported",
              {"application/pdf", "application/octet-stream"});
    w.boolean("printer-is-accepting-jobs", true);
    w.integer(kInteger, "queued-job-count", 0);
    w.string(kKeyword, "pdl-override-supported", "attempted");
    // What has been written so far becomes the part before printer-up-time; writing then carries
    // on for the part after it.
    before_up_time_ = w.take();

    w.string(kKeyword, "compression-supported", "none");
    w.boolean("color-supported", true);
    w.strings(kKeyword, "sides-supported", {"one-sided", "two-sided-long-edge"});
    w.string(kKeyword, "sides-default", "one-sided");
    w.integer(kInteger, "copies-default", 1);
    w.range("copies-supported", 1, 999);
    w.integer(kEnum, "finishings-default", 3);
    w.integer(kEnum, "finishings-supported", 3);
    w.integer(kEnum, "orientation-requested-default", 3);
    w.integers(kEnum, "orientation-requested-supported", {3, 4});
    w.integer(kEnum, "print-quality-default", 4);
    w.integers(kEnum, "print-quality-supported", {3, 4, 5});
    w.string(kKeyword, "print-color-mode-default", "color");
    w.strings(kKeyword, "print-color-mode-supported", {"auto", "color", "monochrome"});
    w.resolution("printer-resolution-default", 600, 600, kDotsPerInch);
    w.resolution("printer-resolution-supported", 600, 600, kDotsPerInch);
    w.string(kKeyword, "output-bin-default", "face-down");
    w.string(kKeyword, "output-bin-supported", "face-down");
    w.strings(kKeyword, "job-creation-attributes-supported",
              {"copies", "finishings", "media", "media-col", "orientation-requested", "output-bin",
               "print-color-mode", "print-quality", "printer-resolution", "sides"});
    w.string(kKeyword, "media-default", "iso_a4_210x297mm");
    w.string(kKeyword, "media-ready", "iso_a4_210x297mm");
    w.strings(kKeyword, "media-supported", {"iso_a4_210x297mm", "na_letter_8.5x11in"});
    w.string(kKeyword, "media-type-supported", "stationery");
    w.string(kKeyword, "media-source-supported", "auto");
    w.integer(kInteger, "media-top-margin-supported", 0);
    w.integer(kInteger, "media-bottom-margin-supported", 0);
    w.integer(kInteger, "media-left-margin-supported", 0);
    w.integer(kInteger, "media-right-margin-supported", 0);
    // Sizes and the media-col database list A4 first and Letter second, in the same order as
    // media-supported.
    const IppCollection sizes[] = {media_size(kA4Width, kA4Height),
                                   media_size(kLetterWidth, kLetterHeight)};
    w.collections("media-size-supported", sizes);
    const IppCollection database[] = {media_col(kA4Width, kA4Height),
                                      media_col(kLetterWidth, kLetterHeight)};
    w.collections("media-col-database", database);
    // A single A4 collection serves as both default and ready, matching the iso_a4_210x297mm
    // keywords given for media-default and media-ready.
    const IppCollection a4[] = {media_col(kA4Width, kA4Height)};
    w.collections("media-col-default", a4);
    w.collections("media-col-ready", a4);
    w.strings(kKeyword, "media-col-supported",
              {"media-size", "media-top-margin", "media-bottom-margin", "media-left-margin",
               "media-right-margin"});
    after_up_time_ = w.take();
}

// Only the up-time is encoded per call. It is written as a signed 32-bit IPP integer, hence the
// cast.
std::string PrinterAttributes::group(std::uint32_t up_time) const {
    IppWriter w;
    w.raw(before_up_time_);
    w.integer(tag::kInteger, "printer-up-time", static_cast<std::int32_t>(up_time));
    w.raw(after_up_time_);
    return w.take();
}

}  // namespace drukvink::ipp
