#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink::upload {

// Failure codes, in the order the steps of a hand-off can reach them. They double as the
// telemetry event codes.
inline constexpr std::string_view kFailedRead = "print.failed_read";
inline constexpr std::string_view kFailedNotPdf = "print.failed_not_pdf";
inline constexpr std::string_view kFailedClient = "print.failed_client";
inline constexpr std::string_view kFailedNetwork = "print.failed_network";
inline constexpr std::string_view kFailedResponse = "print.failed_response";
inline constexpr std::string_view kFailedCheckpoint = "print.failed_checkpoint";
inline constexpr std::string_view kFailedHttp = "print.failed_http";

inline constexpr std::string_view kNoJobIdMessage = "Geen jobId in serverrespons";
inline constexpr std::string_view kCheckpointSentence =
    "De server gaf een beveiligingscontrole terug (Vercel Security Checkpoint). Dit gebeurt vaak "
    "kort na het opstarten van je computer. Probeer over een minuut opnieuw te printen.";
inline constexpr std::string_view kUnexpectedHtmlSentence =
    "De server gaf een onverwachte HTML-pagina terug in plaats van een API-antwoord.";

// Why a print job did not reach the web app: one code, the Dutch message shown to the user,
// and the HTTP status when the server answered with an error.
struct PrintFailure {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> http_status;
    // The upload was cut off because the program is stopping: nobody is left to be told.
    bool stopped = false;

    friend bool operator==(const PrintFailure&, const PrintFailure&) = default;
};

// The two failures that arise before anything is sent.
[[nodiscard]] PrintFailure read_failure(std::string_view error_text);
[[nodiscard]] PrintFailure not_pdf_failure(std::string message);

// The web app's job id, or why there is none.
using UploadResult = std::expected<std::string, PrintFailure>;

// Where and how long: the production values come from the process configuration; tests point
// at a local server and shorten the wait.
struct UploadTarget {
    std::string url;  // base URL followed by the upload path
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// Told on the uploading thread how many bytes of the request body have gone out, of how many:
// as they go, and about once a second while the answer is awaited.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Posts the PDF part as multipart/form-data and turns the answer into the job id. Blocks for
// at most the target's time-out; the PDF is sent from the caller's buffer, never copied whole.
[[nodiscard]] UploadResult upload_job(std::string_view pdf, const std::filesystem::path& spool_path,
                                      const UploadTarget& target,
                                      const UploadProgress& progress = {});

// The pieces of the request, exposed so they can be checked byte for byte.

// "----TronkveldBoundary" and the nanoseconds since the Unix epoch (0 before it).
[[nodiscard]] std::string make_boundary(std::chrono::system_clock::time_point now);

// The spool file's last path component as text, or "print-job.pdf" when it has none.
[[nodiscard]] std::string upload_file_name(const std::filesystem::path& spool_path);

// What goes before and after the PDF bytes in the body.
struct MultipartFrame {
    std::string head;
    std::string tail;
};
[[nodiscard]] MultipartFrame multipart_frame(std::string_view boundary, std::string_view file_name);

// Classifies an answer: a 2xx body yields the job id, anything else a failure carrying the
// status. Writes the body log line for error answers.
[[nodiscard]] UploadResult classify_answer(std::uint16_t status, std::string_view body);

}  // namespace drukvink::upload
