/*
 * Decodes IPP request bodies and encodes IPP responses in the big-endian wire format.
 * parse_request reads the 8-octet header, then walks the body item by item. read_item_header
 * bounds-checks each item, and skip_collection steps over collection values. IppWriter appends
 * items as tag, two-octet name length, name, two-octet value length and value. Each response
 * builder starts from response_head, adds its groups, closes with the end-of-attributes tag and
 * takes the bytes out.
 */
#include "ipp/codec.h"

#include <ostream>

#include <fmt/format.h>

#include "util/utf8.h"

namespace drukvink::ipp {
namespace {

// Version, operation and request id.
constexpr std::size_t kRequestHeaderBytes = 8;

// Big-endian: octets 0x01 0x02 at pos give 258. The caller must keep pos + 1 inside b.
std::uint16_t read_u16(std::string_view b, std::size_t pos) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[pos]) << 8) |
                                      static_cast<std::uint8_t>(b[pos + 1]));
}

// Two big-endian halves, high half first: octets 00 00 01 00 give 256.
std::uint32_t read_u32(std::string_view b, std::size_t pos) {
    return (std::uint32_t{read_u16(b, pos)} << 16) | read_u16(b, pos + 2);
}

// Writes the high octet first, matching read_u16.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The cast to unsigned is modular, so a negative number goes out as its two's-complement bits: -1
// becomes four 0xFF octets.
std::string int_octets(std::int32_t v) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(v));
    return out;
}

// The parts of a value item whose header lies inside the body.
struct ItemHeader {
    std::uint8_t tag;
    std::size_t name_begin;
    std::uint16_t name_length;
    std::size_t value_begin;
    std::size_t value_end;  // may lie past the body
};

// None when the tag, name-length, name and value-length do not all fit.
std::optional<ItemHeader> read_item_header(std::string_view body, std::size_t pos) {
    // Three octets are needed: the tag and the two-octet name length. Both callers keep pos below
    // body.size(), so the subtraction cannot wrap.
    if (body.size() - pos < 3) {
        return std::nullopt;
    }
    const std::uint16_t name_length = read_u16(body, pos + 1);
    const std::size_t name_begin = pos + 3;
    // The name and the two-octet value length must fit, but the value itself is not checked.
    // Example: a 10-octet body read at pos 0 with name length 5 needs 3 + 5 + 2 = 10 octets, so it
    // passes.
    if (name_begin + name_length + 2 > body.size()) {
        return std::nullopt;
    }
    const std::uint16_t value_length = read_u16(body, name_begin + name_length);
    const std::size_t value_begin = name_begin + name_length + 2;
    // Continuing the example, a value length of 4 gives value_end 14, past the 10-octet body; each
    // caller decides what that means.
    return ItemHeader{static_cast<std::uint8_t>(body[pos]), name_begin, name_length, value_begin,
                      value_begin + value_length};
}

// Tags below 0x10 are delimiter tags (group starts and end-of-attributes); value tags are 0x10 and
// above.
bool is_delimiter(std::uint8_t octet) {
    return octet < 0x10;
}

// Skips a collection whose begCollection value ends at `pos`. Answers where ordinary parsing
// goes on, or none when parsing is over.
std::optional<std::size_t> skip_collection(std::string_view body, std::size_t pos) {
    if (pos >= body.size()) {
        return std::nullopt;
    }
    // depth starts at one for the collection whose begCollection was already read. A nested
    // begCollection raises it, and an endCollection lowers it.
    int depth = 1;
    for (;;) {
        const auto octet = static_cast<std::uint8_t>(body[pos]);
        if (octet == tag::kEndOfAttributes) {
            // Inside a collection the end tag is passed over, not obeyed.
            return pos + 1;
        }
        // Delimiters inside a collection are stepped over one octet at a time. Running off the end
        // stops parsing.
        if (is_delimiter(octet)) {
            if (++pos >= body.size()) {
                return std::nullopt;
            }
            continue;
        }
        const auto item = read_item_header(body, pos);
        if (!item) {
            // Ordinary parsing meets the same short item and stops there.
            return pos;
        }
        if (item->tag == tag::kEndCollection) {
            --depth;
        } else if (item->tag == tag::kBegCollection) {
            ++depth;
        }
        // Every member item, memberAttrName included, is skipped whole by its declared value
        // length.
        pos = item->value_end;
        // A value that reaches or passes the end leaves nothing more to parse, even while depth is
        // still above zero.
        if (pos >= body.size()) {
            return std::nullopt;
        }
        // Example: begCollection, memberAttrName, integer, endCollection. depth stays 1 until the
        // endCollection brings it to 0, and parsing resumes after that item's value.
        if (depth == 0) {
            return pos;
        }
    }
}

}  // namespace

// Only octets 2 and 3 are read; the version in octets 0 and 1 is ignored.
std::optional<std::uint16_t> request_operation(std::string_view body) {
    if (body.size() < kRequestHeaderBytes) {
        return std::nullopt;
    }
    return read_u16(body, 2);
}

std::optional<IppRequest> parse_request(std::string_view body) {
    if (body.size() < kRequestHeaderBytes) {
        return std::nullopt;
    }
    IppRequest request;
    // Octets 2–3 hold the operation id and octets 4–7 the request id; attributes start at offset
    // 8.
    request.operation_id = read_u16(body, 2);
    request.request_id = read_u32(body, 4);

    // A nameless item (an additional value) inherits this name. A delimiter clears it, so a
    // nameless first item in a group gets an empty name.
    std::string previous_name;
    std::size_t pos = 8;
    while (pos < body.size()) {
        const auto octet = static_cast<std::uint8_t>(body[pos]);
        if (octet == tag::kEndOfAttributes) {
            // The document is a view into body, so body must outlive any use of request.document.
            request.document = body.substr(pos + 1);
            break;
        }
        if (is_delimiter(octet)) {
            ++pos;
            previous_name.clear();
            continue;
        }
        const auto item = read_item_header(body, pos);
        // A truncated header ends the attributes, but what was read so far is still returned, with
        // document absent.
        if (!item) {
            break;
        }
        // Names pass through utf8::sanitize before they are kept.
        std::string name = item->name_length == 0
                               ? previous_name
                               : utf8::sanitize(body.substr(item->name_begin, item->name_length));
        // The collection is not recorded, but its name is remembered so that a nameless item after
        // it inherits that name.
        if (item->tag == tag::kBegCollection) {
            previous_name = std::move(name);
            const auto next = skip_collection(body, item->value_end);
            if (!next) {
                break;
            }
            pos = *next;
            continue;
        }
        // Here the value must lie inside the body; a value that runs past it stops parsing instead
        // of being read short.
        if (item->value_end > body.size()) {
            break;
        }
        previous_name = name;
        request.attributes.push_back(IppAttribute{
            std::move(name), item->tag,
            std::string(body.substr(item->value_begin, item->value_end - item->value_begin))});
        pos = item->value_end;
    }
    return request;
}

// One octet: it starts a group or, as end-of-attributes, closes the message.
void IppWriter::delimiter(std::uint8_t group_tag) {
    out_.push_back(static_cast<char>(group_tag));
}

void IppWriter::raw(std::string_view bytes) {
    out_.append(bytes);
}

// Example: item(kInteger, "job-id", four octets) writes 1 + 2 + 6 + 2 + 4 = 15 octets.
void IppWriter::item(std::uint8_t value_tag, std::string_view name, std::string_view value) {
    out_.push_back(static_cast<char>(value_tag));
    put_u16(out_, static_cast<std::uint16_t>(name.size()));
    out_.append(name);
    put_u16(out_, static_cast<std::uint16_t>(value.size()));
    out_.append(value);
}

// Only the first value carries the name. An empty list writes nothing at all.
void IppWriter::strings(std::uint8_t value_tag, std::string_view name,
                        std::initializer_list<std::string_view> values) {
    bool first = true;
    for (const auto value : values) {
        item(value_tag, first ? name : std::string_view{}, value);
        first = false;
    }
}

void IppWriter::integers(std::uint8_t value_tag, std::string_view name,
                         std::initializer_list<std::int32_t> values) {
    bool first = true;
    for (const auto value : values) {
        item(value_tag, first ? name : std::string_view{}, int_octets(value));
        first = false;
    }
}

// A boolean value is a single octet: 1 for true, 0 for false.
void IppWriter::boolean(std::string_view name, bool value) {
    item(tag::kBoolean, name, value ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
}

// Eight octets: the lower bound, then the upper bound.
void IppWriter::range(std::string_view name, std::int32_t lower, std::int32_t upper) {
    item(tag::kRangeOfInteger, name, int_octets(lower) + int_octets(upper));
}

// Nine octets: cross-feed, feed, then the units octet (kDotsPerInch for dots per inch).
void IppWriter::resolution(std::string_view name, std::int32_t cross_feed, std::int32_t feed,
                           std::uint8_t units) {
    std::string value = int_octets(cross_feed) + int_octets(feed);
    value.push_back(static_cast<char>(units));
    item(tag::kResolution, name, value);
}

// Each member is written as a memberAttrName item holding its name, then its value. The value is
// either an integer item or, recursively, a nested collection between begCollection and
// endCollection. All of these items have empty names.
void IppWriter::members(const IppCollection& collection) {
    for (const auto& member : collection.members) {
        item(tag::kMemberAttrName, {}, member.name);
        if (const auto* number = std::get_if<std::int32_t>(&member.value)) {
            item(tag::kInteger, {}, int_octets(*number));
        } else {
            item(tag::kBegCollection, {}, {});
            members(std::get<IppCollection>(member.value));
            item(tag::kEndCollection, {}, {});
        }
    }
}

// Each collection is bracketed by begCollection and endCollection; only the first begCollection
// carries the attribute name.
void IppWriter::collections(std::string_view name, std::span<const IppCollection> values) {
    bool first = true;
    for (const auto& value : values) {
        item(tag::kBegCollection, first ? name : std::string_view{}, {});
        members(value);
        item(tag::kEndCollection, {}, {});
        first = false;
    }
}

namespace {

// Version 1.1, successful-ok, the request's id, and the operation attributes every answer has.
IppWriter response_head(std::uint32_t request_id, std::uint16_t status = status::kSuccessfulOk) {
    // Status goes high octet then low octet, then the four-octet request id, which makes up the
    // 8-octet header.
    std::string head("\x01\x01", 2);
    head += static_cast<char>(status >> 8);
    head += static_cast<char>(status & 0xFF);
    put_u32(head, request_id);
    IppWriter out;
    out.raw(head);
    // The group always opens with charset first, then natural language.
    out.delimiter(tag::kOperationAttributes);
    out.string(tag::kCharset, "attributes-charset", "utf-8");
    out.string(tag::kNaturalLanguage, "attributes-natural-language", "en");
    return out;
}

}  // namespace

// An unknown id gives an empty view, which callers can test with empty().
std::string_view operation_name(std::uint16_t operation_id) {
    switch (operation_id) {
        case operation::kPrintJob:
            return "Print-Job";
        case operation::kValidateJob:
            return "Validate-Job";
        case operation::kCreateJob:
            return "Create-Job";
        case operation::kSendDocument:
            return "Send-Document";
        case operation::kCancelJob:
            return "Cancel-Job";
        case operation::kGetJobAttributes:
            return "Get-Job-Attributes";
        case operation::kGetJobs:
            return "Get-Jobs";
        case operation::kGetPrinterAttributes:
            return "Get-Printer-Attributes";
        default:
            return {};
    }
}

// extra is appended unchanged, so it must already be in wire encoding, group delimiter included.
std::string operation_response(std::uint32_t request_id, std::string_view extra) {
    IppWriter writer = response_head(request_id);
    writer.raw(extra);
    writer.delimiter(tag::kEndOfAttributes);
    return writer.take();
}

// Used for error answers: nothing follows the operation attributes.
std::string status_response(std::uint32_t request_id, std::uint16_t status) {
    IppWriter writer = response_head(request_id, status);
    writer.delimiter(tag::kEndOfAttributes);
    return writer.take();
}

std::string job_response(std::uint32_t request_id, std::uint32_t job_id,
                         std::string_view printer_uri, std::int32_t job_state,
                         std::string_view reason, std::uint16_t status) {
    // Only the completed state makes job-impressions-completed report 1; every other state reports
    // 0.
    constexpr std::int32_t kCompleted = 9;
    IppWriter writer = response_head(request_id, status);
    writer.delimiter(tag::kJobAttributes);
    writer.string(tag::kUri, "job-uri", fmt::format("{}/{}", printer_uri, job_id));
    writer.integer(tag::kInteger, "job-id", static_cast<std::int32_t>(job_id));
    writer.integer(tag::kEnum, "job-state", job_state);
    writer.string(tag::kKeyword, "job-state-reasons", reason);
    writer.integer(tag::kInteger, "job-impressions-completed", job_state == kCompleted ? 1 : 0);
    writer.delimiter(tag::kEndOfAttributes);
    return writer.take();
}

// Shows the name quoted and escaped by fmt's {:?}, the tag in hex, and only the value's length,
// never its octets.
void PrintTo(const IppAttribute& attribute, std::ostream* out) {
    *out << fmt::format("{{{:?} tag 0x{:02x} {} value octets}}", attribute.name,
                        attribute.value_tag, attribute.value.size());
}

}  // namespace drukvink::ipp
