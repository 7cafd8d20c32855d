// Any answer of the web app to an upload, status and body, is classified without a fault, and
// the outcome agrees with the answer: a 2xx gives the job id its body names or a response
// failure; any other status a failure that carries the status and a bounded message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "logging/log.h"
#include "upload/upload.h"
#include "util/utf8.h"

using drukvink::fuzz::require;
namespace upload = drukvink::upload;
namespace utf8 = drukvink::utf8;

namespace {

// Error answers log their body. The log file of this process is a link to /dev/null, and
// fuzz/targets.sh runs the target with standard error closed (libFuzzer keeps its own copy).
void quiet_log() {
    static const bool done = [] {
        (void)drukvink::fuzz::private_temp_dir();
        const auto log = drukvink::logging::log_file_path();
        std::error_code ignored;
        std::filesystem::create_directories(log.parent_path(), ignored);
        std::filesystem::create_symlink("/dev/null", log, ignored);
        return true;
    }();
    (void)done;
}

// The longest message an error answer can give: the status line with a 240-character snippet,
// or with the longer of the two sentences for HTML answers.
std::size_t longest_message() {
    static const std::size_t longest =
        std::max(utf8::length("Upload mislukt: HTTP 599 - ") + 240,
                 utf8::length("Upload mislukt: HTTP 599. ") +
                     std::max(utf8::length(upload::kCheckpointSentence),
                              utf8::length(upload::kUnexpectedHtmlSentence)));
    return longest;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quiet_log();
    if (size < 2) return 0;
    // The first two bytes choose a status from 100 to 599, the rest is the body.
    const auto status = static_cast<std::uint16_t>(100 + ((data[0] << 8) | data[1]) % 500);
    const auto body = drukvink::fuzz::as_text(data + 2, size - 2);
    const auto result = upload::classify_answer(status, body);

    if (status >= 200 && status <= 299) {
        const auto answer = nlohmann::json::parse(utf8::sanitize(body), nullptr, false);
        const bool has_id =
            answer.is_object() && answer.contains("jobId") &&
            ((answer["jobId"].is_string() && !answer["jobId"].get<std::string>().empty()) ||
             answer["jobId"].is_number());
        require(result.has_value() == has_id, "a job id exactly when the body names one");
        if (result) {
            const auto& id = answer["jobId"];
            require(*result == (id.is_string() ? id.get<std::string>() : id.dump()),
                    "the job id is the body's");
        } else {
            require(result.error().code == upload::kFailedResponse,
                    "a 2xx without a job id is a response failure");
            require(!result.error().http_status, "a response failure carries no status");
        }
        return 0;
    }

    require(!result, "an error status never gives a job id");
    const auto& failure = result.error();
    require(failure.http_status == status, "the failure carries the status");
    require(failure.code == upload::kFailedHttp || failure.code == upload::kFailedCheckpoint,
            "an error status is an HTTP failure");
    require(failure.message.starts_with(fmt::format("Upload mislukt: HTTP {}", status)),
            "the message names the status");
    require(utf8::is_valid(failure.message), "the message is valid UTF-8");
    require(utf8::length(failure.message) <= longest_message(),
            "the message is bounded, whatever the body's size");
    return 0;
}
