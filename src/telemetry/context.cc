/*
 * Keeps one process-wide TelemetryContext behind an atomic pointer that is set at most once and
 * never freed, and trims OS version text for it. set_telemetry_context publishes a heap copy
 * through compare-exchange, so concurrent first calls leave exactly one winner, and the acquire
 * loads let readers see the fully built object.
 */
#include "telemetry/context.h"

#include <atomic>

#include "util/utf8.h"

namespace drukvink::telemetry {
namespace {

constexpr std::size_t kMaxOsVersionChars = 64;

std::atomic<const TelemetryContext*> g_context{nullptr};

bool is_blank(std::string_view utf8_text) {
    for (const char32_t c : utf8::decode(utf8_text)) {
        if (!utf8::is_white_space(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> context_os_version(std::string_view text) {
    const std::string clean = utf8::sanitize(text);
    // Empty text counts as blank too, because the decode loop never runs.
    if (is_blank(clean)) {
        return std::nullopt;
    }
    return std::string(utf8::prefix(clean, kMaxOsVersionChars));
}

bool set_telemetry_context(TelemetryContext context) {
    // Only spares the allocation when already set; the compare-exchange below decides.
    if (g_context.load(std::memory_order_acquire) != nullptr) {
        return false;
    }
    auto* fresh = new TelemetryContext(std::move(context));
    const TelemetryContext* expected = nullptr;
    if (!g_context.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another thread set it first; that one stands
        return false;
    }
    return true;
}

const TelemetryContext* telemetry_context() {
    return g_context.load(std::memory_order_acquire);
}

}  // namespace drukvink::telemetry
