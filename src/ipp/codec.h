#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drukvink::ipp {

// Delimiter and value tags of the IPP wire encoding that this service reads or writes.
namespace tag {
inline constexpr std::uint8_t kOperationAttributes = 0x01;
inline constexpr std::uint8_t kJobAttributes = 0x02;
inline constexpr std::uint8_t kEndOfAttributes = 0x03;
inline constexpr std::uint8_t kPrinterAttributes = 0x04;
inline constexpr std::uint8_t kInteger = 0x21;
inline constexpr std::uint8_t kBoolean = 0x22;
inline constexpr std::uint8_t kEnum = 0x23;
inline constexpr std::uint8_t kResolution = 0x32;
inline constexpr std::uint8_t kRangeOfInteger = 0x33;
inline constexpr std::uint8_t kBegCollection = 0x34;
inline constexpr std::uint8_t kEndCollection = 0x37;
inline constexpr std::uint8_t kTextWithoutLanguage = 0x41;
inline constexpr std::uint8_t kNameWithoutLanguage = 0x42;
inline constexpr std::uint8_t kKeyword = 0x44;
inline constexpr std::uint8_t kUri = 0x45;
inline constexpr std::uint8_t kCharset = 0x47;
inline constexpr std::uint8_t kNaturalLanguage = 0x48;
inline constexpr std::uint8_t kMimeMediaType = 0x49;
inline constexpr std::uint8_t kMemberAttrName = 0x4A;
}  // namespace tag

// Operation ids this service knows by name.
namespace operation {
inline constexpr std::uint16_t kPrintJob = 0x0002;
inline constexpr std::uint16_t kValidateJob = 0x0004;
inline constexpr std::uint16_t kCreateJob = 0x0005;
inline constexpr std::uint16_t kSendDocument = 0x0006;
inline constexpr std::uint16_t kCancelJob = 0x0008;
inline constexpr std::uint16_t kGetJobAttributes = 0x0009;
inline constexpr std::uint16_t kGetJobs = 0x000A;
inline constexpr std::uint16_t kGetPrinterAttributes = 0x000B;
}  // namespace operation

// The operation's IPP name ("Print-Job"); empty for an id this service does not know.
[[nodiscard]] std::string_view operation_name(std::uint16_t operation_id);

// Status codes of the responses this service sends.
namespace status {
inline constexpr std::uint16_t kSuccessfulOk = 0x0000;
// What a printer answers for a job it cannot take. CUPS's ipp backend reads it as "the job
// failed" and, with the queue's abort-job policy, aborts that job and goes on with the next;
// the other error statuses make it stop the queue, retry the job or report it done.
inline constexpr std::uint16_t kJobNotTaken = 0x0409;    // client-error-request-value-too-long
inline constexpr std::uint16_t kNotAuthorized = 0x0403;  // client-error-not-authorized
}  // namespace status

// One value item of a request. Additional values carry the name of the item before them.
struct IppAttribute {
    std::string name;
    std::uint8_t value_tag = 0;
    std::string value;  // raw octets, never interpreted here

    bool operator==(const IppAttribute&) const = default;
};

// Readable test failure output.
// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(const IppAttribute& attribute, std::ostream* out);

struct IppRequest {
    std::uint16_t operation_id = 0;
    std::uint32_t request_id = 0;
    std::vector<IppAttribute> attributes;  // every group alike; collections left out
    // The bytes after the end-of-attributes tag, as a view into the parsed body. Absent when the
    // tag was never reached.
    std::optional<std::string_view> document;
};

// Reads a request leniently in one pass: the version is ignored, groups are not kept,
// collection values are skipped, and a truncated or inconsistent item simply ends the
// attributes. Only a body shorter than the 8-octet header cannot be read.
[[nodiscard]] std::optional<IppRequest> parse_request(std::string_view body);

// The operation a request body asks for, read from its header alone; none for a body shorter
// than the header, which parse_request would not read either.
[[nodiscard]] std::optional<std::uint16_t> request_operation(std::string_view body);

// A collection value: its members in order. A member is an integer or a nested collection.
struct IppCollection {
    struct Member;
    std::vector<Member> members;
};
struct IppCollection::Member {
    std::string name;
    std::variant<std::int32_t, IppCollection> value;
};

// Appends attributes to a response in the wire encoding. An attribute with several values is
// written as its first value under the name, then each further value with an empty name.
class IppWriter {
public:
    void delimiter(std::uint8_t group_tag);
    // Bytes already in the wire encoding.
    void raw(std::string_view bytes);

    void strings(std::uint8_t value_tag, std::string_view name,
                 std::initializer_list<std::string_view> values);
    void string(std::uint8_t value_tag, std::string_view name, std::string_view value) {
        strings(value_tag, name, {value});
    }
    void integers(std::uint8_t value_tag, std::string_view name,
                  std::initializer_list<std::int32_t> values);
    void integer(std::uint8_t value_tag, std::string_view name, std::int32_t value) {
        integers(value_tag, name, {value});
    }
    void boolean(std::string_view name, bool value);
    void range(std::string_view name, std::int32_t lower, std::int32_t upper);
    void resolution(std::string_view name, std::int32_t cross_feed, std::int32_t feed,
                    std::uint8_t units);
    void collections(std::string_view name, std::span<const IppCollection> values);

    [[nodiscard]] const std::string& bytes() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    void item(std::uint8_t value_tag, std::string_view name, std::string_view value);
    void members(const IppCollection& collection);

    std::string out_;
};

inline constexpr std::uint8_t kDotsPerInch = 3;

// A complete successful-ok response with the operation attributes and, before the end tag,
// `extra` unchanged (a whole further group, or nothing).
[[nodiscard]] std::string operation_response(std::uint32_t request_id, std::string_view extra = {});

// A complete response with only the operation attributes and the status given.
[[nodiscard]] std::string status_response(std::uint32_t request_id, std::uint16_t status);

// A complete response describing one job, with the status code given.
[[nodiscard]] std::string job_response(std::uint32_t request_id, std::uint32_t job_id,
                                       std::string_view printer_uri, std::int32_t job_state,
                                       std::string_view reason,
                                       std::uint16_t status = status::kSuccessfulOk);

}  // namespace drukvink::ipp
