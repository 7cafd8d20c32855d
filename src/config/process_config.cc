/*
 * Builds the process-wide configuration. Only the base URL depends on the environment, through
 * TRONKVELD_URL; the name, upload path and port are fixed. process_config computes the
 * configuration once and hands out the same object from then on.
 */
#include "config/process_config.h"

#include <cstdlib>

#include "util/utf8.h"
#include "version.h"

namespace drukvink {

// The checks run in order: set, not empty, valid UTF-8. A value that passes is used verbatim, with
// no trimming and no trailing-slash removal.
std::string resolve_base_url(std::optional<std::string_view> tronkveld_url) {
    if (tronkveld_url && !tronkveld_url->empty() && utf8::is_valid(*tronkveld_url)) {
        return std::string(*tronkveld_url);
    }
    return std::string(kProductionBaseUrl);
}

ProcessConfig make_process_config(std::optional<std::string_view> tronkveld_url) {
    return ProcessConfig{
        .name = "tronkveld",
        .base_url = resolve_base_url(tronkveld_url),
        .upload_path = "/api/print-jobs",
        .ipp_port = 6310,
    };
}

const ProcessConfig& process_config() {
    // A function-local static is initialised once, thread-safely under the language rules.
    // Environment changes made after the first call are never seen.
    static const ProcessConfig config = [] {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
        const char* value = std::getenv("TRONKVELD_URL");
        // An unset variable becomes nullopt. A variable that is set but empty is passed on, and
        // resolve_base_url turns it down.
        return make_process_config(value ? std::optional<std::string_view>(value) : std::nullopt);
    }();
    return config;
}

std::string_view app_version() {
    return kAppVersion;
}

}  // namespace drukvink
