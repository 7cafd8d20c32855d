/*
 * Sends a print job's PDF to the web app as a multipart/form-data POST and turns the server's
 * answer into either the web app's job id or a PrintFailure. upload_job builds a boundary from the
 * clock, frames the PDF between a head and a tail from multipart_frame, and hands the three pieces
 * with the caller's progress callback to net::perform. Transport failures become client or network
 * failures, and a stop is marked as stopped. A received answer goes to classify_answer: a 2xx JSON
 * body yields the job id, while an error answer is sorted into a checkpoint, unexpected-HTML or
 * plain HTTP failure. read_failure and not_pdf_failure build the failures that arise before
 * anything is sent.
 */
#include "upload/upload.h"

#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "net/http_client.h"
#include "util/utf8.h"

namespace drukvink::upload {
namespace {

// Caps how much of an error body reaches the log.
constexpr std::size_t kLoggedBodyChars = 2000;
// Caps the body excerpt that goes into the user's message.
constexpr std::size_t kSnippetChars = 240;
// Used when the spool path gives no usable last component.
constexpr std::string_view kFallbackFileName = "print-job.pdf";

// Only ASCII A-Z is folded and all other bytes, including multibyte UTF-8, are left as they are,
// so marker searches ignore case without any locale rules.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

PrintFailure http_failure(std::string_view code, std::uint16_t status, std::string message) {
    return PrintFailure{std::string(code), std::move(message), status};
}

// The body is sanitized first, so logging and searching work on valid UTF-8. A body counts as HTML
// when its first visible character is '<' or when it contains "<html" anywhere; the checkpoint
// markers then choose the code. Any other body adds its first 240 characters to the message, so
// status 404 with the body "Not found" gives "Upload mislukt: HTTP 404 - Not found".
PrintFailure classify_error_answer(std::uint16_t status, std::string_view body) {
    const std::string text = utf8::sanitize(body);
    if (!text.empty()) {
        logging::log_line(fmt::format("Upload-response body ({}): {}", status,
                                      utf8::prefix(text, kLoggedBodyChars)));
    }
    const std::string lower = ascii_lower(text);
    // Folding drops leading white space, so its first character is the body's first visible one.
    const std::string folded = utf8::collapse_white_space(text);
    if (folded.starts_with('<') || lower.find("<html") != std::string::npos) {
        const bool checkpoint = lower.find("security checkpoint") != std::string::npos ||
                                lower.find("attention required") != std::string::npos;
        return http_failure(
            checkpoint ? kFailedCheckpoint : kFailedHttp, status,
            fmt::format("Upload mislukt: HTTP {}. {}", status,
                        checkpoint ? kCheckpointSentence : kUnexpectedHtmlSentence));
    }
    const std::string_view snippet = utf8::prefix(folded, kSnippetChars);
    // An empty body, or one of only white space, leaves just the status in the message.
    if (snippet.empty()) {
        return http_failure(kFailedHttp, status, fmt::format("Upload mislukt: HTTP {}", status));
    }
    return http_failure(kFailedHttp, status,
                        fmt::format("Upload mislukt: HTTP {} - {}", status, snippet));
}

// Response failures carry no HTTP status. They arise when a 2xx answer has no usable body.
UploadResult response_failure(std::string message) {
    return std::unexpected(PrintFailure{std::string(kFailedResponse), std::move(message), {}});
}

// The job id may be a non-empty string or a number, and a number comes back as its JSON text: 42
// gives "42". A null, bool, array or empty string, a missing member or a top level that is not an
// object all give kNoJobIdMessage.
UploadResult job_id_from_answer(std::string_view body) {
    nlohmann::json answer;
    try {
        // The parser throws on malformed JSON, and its what() text becomes part of the user's
        // message.
        answer = nlohmann::json::parse(utf8::sanitize(body));
    } catch (const std::exception& error) {
        return response_failure(fmt::format("Ongeldig serverantwoord: {}", error.what()));
    }
    if (!answer.is_object()) {
        return response_failure(std::string(kNoJobIdMessage));
    }
    const auto member = answer.find("jobId");
    if (member == answer.end()) {
        return response_failure(std::string(kNoJobIdMessage));
    }
    if (member->is_string()) {
        auto id = member->get<std::string>();
        if (id.empty()) {
            return response_failure(std::string(kNoJobIdMessage));
        }
        return id;
    }
    if (member->is_number()) {
        return member->dump();
    }
    return response_failure(std::string(kNoJobIdMessage));
}

}  // namespace

PrintFailure read_failure(std::string_view error_text) {
    return PrintFailure{
        std::string(kFailedRead), fmt::format("Bestand lezen mislukt: {}", error_text), {}};
}

PrintFailure not_pdf_failure(std::string message) {
    return PrintFailure{std::string(kFailedNotPdf), std::move(message), {}};
}

// Each upload gets its own boundary from the clock's nanoseconds. A time before the epoch gives 0,
// so the count is never negative.
std::string make_boundary(std::chrono::system_clock::time_point now) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::uint64_t nanoseconds = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
    return fmt::format("----TronkveldBoundary{}", nanoseconds);
}

std::string upload_file_name(const std::filesystem::path& spool_path) {
    // The last named component, as a path printed with a trailing slash or "." still has one;
    // a path that ends in ".." or is only a root has none.
    std::filesystem::path last;
    // relative_path drops the root, so "/" yields no components at all. "/var/spool/job7.pdf/"
    // walks var, spool, job7.pdf and an empty component, and gives "job7.pdf".
    for (const auto& component : spool_path.relative_path()) {
        if (component.empty() || component == ".") continue;
        last = component;
    }
    // "/tmp/.." ends on "..", so it gets the fallback name.
    if (last.empty() || last == "..") {
        return std::string(kFallbackFileName);
    }
    // Sanitized so the name placed in the header is valid UTF-8.
    return utf8::sanitize(last.native());
}

// The head ends in an empty line, so the PDF bytes start the part's body. The tail's leading CRLF
// ends the part, and the boundary followed by "--" closes the body.
MultipartFrame multipart_frame(std::string_view boundary, std::string_view file_name) {
    return MultipartFrame{
        .head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; "
                            "filename=\"{}\"\r\nContent-Type: application/pdf\r\n\r\n",
                            boundary, file_name),
        .tail = fmt::format("\r\n--{}--\r\n", boundary),
    };
}

UploadResult classify_answer(std::uint16_t status, std::string_view body) {
    // Status 0, which upload_job gives for an out-of-range status, falls outside this range and is
    // handled as an error answer.
    if (status >= 200 && status <= 299) {
        return job_id_from_answer(body);
    }
    return std::unexpected(classify_error_answer(status, body));
}

UploadResult upload_job(std::string_view pdf, const std::filesystem::path& spool_path,
                        const UploadTarget& target, const UploadProgress& progress) {
    const std::string boundary = make_boundary(std::chrono::system_clock::now());
    const MultipartFrame frame = multipart_frame(boundary, upload_file_name(spool_path));

    // The PDF goes out as the middle of three pieces, straight from the spool buffer.
    net::HttpRequest request;
    request.method = "POST";
    request.url = target.url;
    request.headers = {{"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)}};
    // Three separate pieces let the PDF go out from the caller's buffer without being joined into
    // one string.
    request.body = {frame.head, pdf, frame.tail};
    request.timeout = target.timeout;
    request.follow_redirects = true;
    request.on_upload_progress = progress;

    const auto response = net::perform(request);
    if (!response) {
        const net::HttpFailure& failed = response.error();
        // Setup becomes a client failure. Stopped keeps the network code but sets stopped, so the
        // caller only logs it. Transfer breaks out of the switch to the plain network failure
        // below.
        switch (failed.kind) {
            case net::HttpFailure::Kind::Setup:
                return std::unexpected(
                    PrintFailure{std::string(kFailedClient),
                                 fmt::format("HTTP-client fout: {}", failed.message),
                                 {}});
            case net::HttpFailure::Kind::Stopped:
                return std::unexpected(
                    PrintFailure{.code = std::string(kFailedNetwork),
                                 .message = fmt::format("Upload mislukt: {}", failed.message),
                                 .stopped = true});
            case net::HttpFailure::Kind::Transfer:
                break;
        }
        return std::unexpected(PrintFailure{
            std::string(kFailedNetwork), fmt::format("Upload mislukt: {}", failed.message), {}});
    }
    const long status = response->status;
    // A status outside 0 to 65535 becomes 0 instead of wrapping when narrowed to 16 bits.
    const auto code = static_cast<std::uint16_t>(status < 0 || status > 0xFFFF ? 0 : status);
    if (response->body_error) {
        // An answer whose body broke off: a success cannot be read, an error keeps its status.
        if (code >= 200 && code <= 299) {
            return response_failure(
                fmt::format("Serverantwoord lezen mislukt: {}", *response->body_error));
        }
        // With an empty body, an error answer of status 500 reads "Upload mislukt: HTTP 500".
        return classify_answer(code, {});
    }
    return classify_answer(code, response->body);
}

}  // namespace drukvink::upload
