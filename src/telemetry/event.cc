/*
 * Builds telemetry records as compact one-line JSON by appending members in a fixed order, and
 * makes random version-4 UUIDs for event ids. head_members writes the members shared by both
 * outputs. format_event completes a whole object, while format_event_head stops inside an open
 * message string so a caller can append escaped text, the time and the closing brace itself. A
 * formatting exception becomes a failure result instead of propagating.
 */
#include "telemetry/event.h"

#include <sodium.h>

#include <fmt/format.h>

#include "util/timestamp.h"
#include "util/utf8.h"

namespace drukvink::telemetry {
namespace {

using Json = nlohmann::json;

// Text from callers is usually UTF-8 already; anything else is repaired instead of refused.
std::string json_string(std::string_view text) {
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, and
    // ensure_ascii false keeps other characters as UTF-8; the result includes its quotes.
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void add_member(std::string& out, std::string_view key, std::string_view value_json) {
    // Expects out to start as "{"; a size of 1 means no member yet, so the first member gets no
    // comma: "{" becomes "{\"id\":…", and later ones add ",\"installId\":…".
    out += out.size() == 1 ? "\"" : ",\"";
    out += key;
    out += "\":";
    out += value_json;
}

// The members that come from the context and the type, in record order, without the brace
// that closes the object.
std::string head_members(const TelemetryContext& context, std::string_view id,
                         TelemetryEventType type) {
    std::string out = "{";
    add_member(out, "id", json_string(id));
    add_member(out, "installId", json_string(context.install_id));
    add_member(out, "type", json_string(event_type_text(type)));
    add_member(out, "appVersion", json_string(context.app_version));
    add_member(out, "os", json_string(kEventOs));
    // With no OS version the member is left out entirely, not written as null.
    if (context.os_version) {
        add_member(out, "osVersion", json_string(*context.os_version));
    }
    add_member(out, "arch", json_string(kEventArch));
    return out;
}

}  // namespace

std::string_view event_type_text(TelemetryEventType type) {
    switch (type) {
        case TelemetryEventType::Install:
            return "install";
        case TelemetryEventType::Update:
            return "update";
        case TelemetryEventType::Start:
            return "start";
        case TelemetryEventType::Print:
            return "print";
        case TelemetryEventType::Error:
            return "error";
    }
    // Reached only for a value outside the enumerators.
    return "error";
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes) {
    // Forces the version nibble to 4 and the variant bits to 10, so 0xff in byte 6 becomes 0x4f
    // and 0xff in byte 8 becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters
        // in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

std::string new_uuid_v4() {
    // sodium_init is idempotent and thread-safe; it picks the system entropy source.
    static const int initialised = sodium_init();
    (void)initialised;
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return uuid_v4_text(bytes);
}

Result<std::string> format_event(const TelemetryContext& context, const EventFields& fields) {
    try {
        std::string out = head_members(context, fields.id, fields.type);
        if (fields.code) {
            add_member(out, "code", json_string(*fields.code));
        }
        if (fields.message) {
            // Sanitized before cutting, so the kMaxMessageChars prefix is taken from valid text.
            const std::string clean = utf8::sanitize(*fields.message);
            add_member(out, "message", json_string(utf8::prefix(clean, kMaxMessageChars)));
        }
        // A null meta or any non-object value is left out.
        if (fields.meta != nullptr && fields.meta->is_object()) {
            add_member(out, "meta",
                       fields.meta->dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        add_member(out, "occurredAt", json_string(format_utc_millis(fields.occurred_at)));
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Result<std::string> format_event_head(const TelemetryContext& context, std::string_view id,
                                      TelemetryEventType type, std::string_view code) {
    try {
        std::string out = head_members(context, id, type);
        add_member(out, "code", json_string(code));
        // The record stays open after the message's opening quote; the caller must append escaped
        // text, then the occurredAt member and "}".
        out += ",\"message\":\"";
        return out;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

}  // namespace drukvink::telemetry
