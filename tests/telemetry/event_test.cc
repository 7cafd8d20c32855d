/*
 * Checks the single-line JSON record that format_event builds from a TelemetryContext and
 * EventFields, along with the helpers around it: the prepared head, event type texts, UUID text
 * and OS-version clean-up. The format test compares every record with head() plus a case's middle
 * plus kTail. That way the fixed members and their order are stated once, and each case only
 * supplies the optional part. The id, the time and the context are fixed, so the expected text is
 * exact.
 */
#include "telemetry/event.h"

#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "telemetry/context.h"

namespace drukvink::telemetry {
namespace {

using namespace std::chrono;
using Json = nlohmann::json;

// 2024-03-05T14:07:09.042900Z: the record shows the millisecond, cut.
const system_clock::time_point when_recorded =
    system_clock::time_point(duration_cast<system_clock::duration>(
        sys_days(2024y / 3 / 5).time_since_epoch() + 14h + 7min + 9s + 42ms + 900us));

// Only the OS version varies between cases; a nullopt leaves osVersion out of the record.
TelemetryContext context_with_os(std::optional<std::string> os_version) {
    return TelemetryContext{.base_url = "https://tronkveld.nl",
                            .install_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                            .app_version = "1.4.0",
                            .os_version = std::move(os_version)};
}

// Everything before "code": the members that come from the context and the type.
std::string head(std::string_view type, bool with_os = true) {
    // Fixed member order is id, installId, type, appVersion, os, then osVersion when present, then
    // arch; kEventArch is inserted so the test holds on any architecture.
    return fmt::format(
        R"({{"id":"11111111-2222-4333-8444-555555555555","installId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"{}","appVersion":"1.4.0","os":"linux",{}"arch":"{}")",
        type, with_os ? R"("osVersion":"12.0.0",)" : "", kEventArch);
}

// The time member ends every record, shown to the millisecond, so the 900 microseconds of
// when_recorded are cut off.
constexpr std::string_view kTail = R"(,"occurredAt":"2024-03-05T14:07:09.042Z"})";

// Members in the order a reader reads a row of the table, not packed.
struct FormatCase {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    TelemetryEventType type;
    std::optional<std::string> code;
    std::optional<std::string> message;
    // Passed to EventFields by pointer, so each case must outlive the format_event call that reads
    // it.
    Json meta;
    bool with_os;
    // Empty when neither code, message nor an object meta is present.
    std::string expected_middle;  // between the head and the tail
};

TEST(EventRecord, IsCompactJsonWithMembersInFixedOrderAndOptionalOnesLeftOut) {
    const std::string a1500(1500, 'a');
    const std::string a999(999, 'a');
    const FormatCase cases[] = {
        {"everything", TelemetryEventType::Error, "printer.register",
         "lpadmin \"faalde\"\\\n\x01 \xC3\xA9", Json{{"manual", false}, {"attempts", 3}}, true,
         R"(,"code":"printer.register","message":"lpadmin \"faalde\"\\\n\u0001 é","meta":{"attempts":3,"manual":false})"},
        {"install: nothing optional", TelemetryEventType::Install, std::nullopt, std::nullopt,
         nullptr, false, ""},
        {"update", TelemetryEventType::Update, std::nullopt, std::nullopt,
         Json{{"fromVersion", "1.x"}}, true, R"(,"meta":{"fromVersion":"1.x"})"},
        {"start", TelemetryEventType::Start, std::nullopt, std::nullopt,
         Json{{"visibleMode", true}, {"autostart", "active"}}, true,
         R"(,"meta":{"autostart":"active","visibleMode":true})"},
        {"empty meta object is kept", TelemetryEventType::Error, "ipp.startup", "poort bezet",
         Json::object(), true, R"(,"code":"ipp.startup","message":"poort bezet","meta":{})"},
        {"array meta is left out", TelemetryEventType::Print, std::nullopt, std::nullopt,
         Json::array({1, 2}), true, ""},
        {"text meta is left out", TelemetryEventType::Print, std::nullopt, std::nullopt, Json("x"),
         true, ""},
        {"number meta is left out", TelemetryEventType::Print, std::nullopt, std::nullopt, Json(5),
         true, ""},
        {"empty code and message are present", TelemetryEventType::Error, "", "", nullptr, true,
         R"(,"code":"","message":"")"},
        {"meta keys in byte order, nested too", TelemetryEventType::Print, std::nullopt,
         std::nullopt,
         Json{{"b", 1}, {"a", Json{{"y", nullptr}, {"x", -2}}}, {"B", 3}, {"\xC3\xA9", 4}}, true,
         R"(,"meta":{"B":3,"a":{"x":-2,"y":null},"b":1,"é":4})"},
        {"message cut to 1000 characters", TelemetryEventType::Error, "c", a1500, nullptr, true,
         R"(,"code":"c","message":")" + std::string(1000, 'a') + "\""},
        {"cut never splits a character", TelemetryEventType::Error, "c",
         a999 + "\xF0\x9F\x96\xA8" + "b", nullptr, true,
         R"(,"code":"c","message":")" + a999 + "\xF0\x9F\x96\xA8\""},
        {"bytes that are not UTF-8 are replaced", TelemetryEventType::Error, "c\xFF", "a\xC3(b",
         nullptr, true,
         R"(,"code":"c)"
         "\xEF\xBF\xBD"
         R"(","message":"a)"
         "\xEF\xBF\xBD"
         R"((b")"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = format_event(
            context_with_os(c.with_os ? std::optional<std::string>("12.0.0") : std::nullopt),
            EventFields{.id = "11111111-2222-4333-8444-555555555555",
                        .type = c.type,
                        .code = c.code,
                        .message = c.message,
                        .meta = &c.meta,
                        .occurred_at = when_recorded});
        // A format failure shows its error text rather than just failing the check.
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_EQ(*record, head(event_type_text(c.type), c.with_os) + c.expected_middle +
                               std::string(kTail));
    }
#if defined(__x86_64__)
    // The architecture text is only pinned down on x86_64 builds.
    EXPECT_EQ(kEventArch, "x86_64");
#endif
}

TEST(EventRecord, PreparedHeadIsTheRecordUpToItsMessage) {
    const auto context = context_with_os("12.0.0");
    const std::string id = "11111111-2222-4333-8444-555555555555";
    const auto prepared = format_event_head(context, id, TelemetryEventType::Error, "app.panic");
    const Json no_meta = nullptr;
    const auto whole = format_event(context, EventFields{.id = id,
                                                         .type = TelemetryEventType::Error,
                                                         .code = "app.panic",
                                                         .message = "panicked at x:1:2",
                                                         .meta = &no_meta,
                                                         .occurred_at = when_recorded});
    ASSERT_TRUE(prepared && whole);
    // The head stops just after the message's opening quote, so the caller appends the message
    // text, a closing quote and the tail.
    EXPECT_EQ(*prepared + "panicked at x:1:2\"" + std::string(kTail), *whole);
}

TEST(EventType, TextsAreLowerCaseNames) {
    EXPECT_EQ(event_type_text(TelemetryEventType::Install), "install");
    EXPECT_EQ(event_type_text(TelemetryEventType::Update), "update");
    EXPECT_EQ(event_type_text(TelemetryEventType::Start), "start");
    EXPECT_EQ(event_type_text(TelemetryEventType::Print), "print");
    EXPECT_EQ(event_type_text(TelemetryEventType::Error), "error");
}

TEST(Uuid, SetsVersionAndVariantBitsAndWritesLowercaseHex) {
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    const std::array<std::uint8_t, 16> counting{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // The high nibble of byte 6 is forced to 4 and the top two bits of byte 8 to 10: all-ones
    // input gives 4fff and bfff, and in the counting input 0x66 becomes 0x46 while 0x88 stays
    // 0x88.
    EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, FreshOnesAreVersionFourAndDistinct) {
    // The version nibble must be 4 and the variant digit one of 8, 9, a or b; 2000 fresh draws
    // must all be distinct.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(ContextOsVersion, BlankIsUnsetAndLongTextIsCutOnACharacter) {
    EXPECT_EQ(context_os_version(""), std::nullopt);
    // Text made only of whitespace counts as unset, including the Unicode spaces in the next case.
    EXPECT_EQ(context_os_version(" \t\r\n"), std::nullopt);
    EXPECT_EQ(context_os_version("\xC2\xA0\xE2\x80\x83"), std::nullopt);  // no-break, em space
    EXPECT_EQ(context_os_version("12.0.0"), "12.0.0");
    // Text that is not blank is kept untrimmed.
    EXPECT_EQ(context_os_version(" 12 "), " 12 ");
    EXPECT_EQ(context_os_version(std::string(70, '1')), std::string(64, '1'));
    // The limit is 64 characters, not bytes: 63 ones plus a two-byte character make 64 characters
    // in 65 bytes, and the rest is cut.
    EXPECT_EQ(context_os_version(std::string(63, '1') + "\xC3\xA9" + "xyz"),
              std::string(63, '1') + "\xC3\xA9");
}

}  // namespace
}  // namespace drukvink::telemetry
