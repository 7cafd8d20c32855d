/*
 * Takes a received print job from spool file to web app and tells the user how it went.
 * hand_off_job times read_check_and_upload, which maps the spool file, cuts off anything before
 * the PDF header and uploads the rest while UploadShown shows progress. Success records a print
 * event and opens the job page; failure records an error event and shows a dialog. The report_
 * functions cover jobs that are too large or were interrupted, and the URL helpers build the job
 * page address.
 */
#include "upload/hand_off.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/printer_identity.h"
#include "logging/log.h"
#include "telemetry/queue.h"
#include "upload/document_check.h"
#include "util/file_io.h"

namespace drukvink::upload {
namespace {

using telemetry::TelemetryEventType;

// Whole milliseconds since `started`, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
}

// The characters encodeURIComponent leaves alone: ASCII letters and digits plus ! ' ( ) * - . _ ~.
// Every other byte, each byte of a multi-byte character included, gets escaped.
bool passes_unencoded(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') ||
           std::string_view("!'()*-._~").find(static_cast<char>(byte)) != std::string_view::npos;
}

// Shows an upload that takes a while, from the hand-off's thread: nothing before the delay,
// then at most one change a step, and only when the text changes. Ends what it showed when it
// goes.
class UploadShown {
public:
    // settings is kept by reference and must outlive this object; the delay counts from
    // construction, so mapping and checking the file use up part of it.
    UploadShown(std::uint32_t job_id, HandOffDesktop& desktop, const HandOffConfig& settings)
        : job_id_(job_id),
          desktop_(desktop),
          settings_(settings),
          show_from_(std::chrono::steady_clock::now() + settings.show_upload_after) {}
    // Ending from the destructor removes the progress when the hand-off leaves early; end may be
    // called twice without effect.
    ~UploadShown() { end(); }
    UploadShown(const UploadShown&) = delete;
    UploadShown& operator=(const UploadShown&) = delete;

    void progress(std::uint64_t sent, std::uint64_t total) {
        const auto now = std::chrono::steady_clock::now();
        // Before show_from_ nothing is shown; once shown, a new text waits at least
        // kUploadProgressStep after the last change.
        if (now < show_from_ || (shown_ && now - last_change_ < kUploadProgressStep)) return;
        std::string text = upload_progress_text(settings_.brand_name, sent, total);
        // An unchanged text, such as a repeated percentage, is not sent again.
        if (shown_ && text == text_) return;
        desktop_.show_upload_progress(
            job_id_, fmt::format("{} - Printopdracht onderweg", settings_.brand_name), text);
        shown_ = true;
        text_ = std::move(text);
        last_change_ = now;
    }

    // Before the job page opens or a failure is told.
    void end() {
        if (shown_) desktop_.end_upload_progress(job_id_);
        shown_ = false;
    }

private:
    const std::uint32_t job_id_;
    HandOffDesktop& desktop_;
    const HandOffConfig& settings_;
    const std::chrono::steady_clock::time_point show_from_;
    bool shown_ = false;
    std::string text_;
    std::chrono::steady_clock::time_point last_change_;
};

// "2,5": megabytes with one decimal, written the Dutch way.
std::string megabytes(std::uint64_t bytes) {
    constexpr double kMegabyte = 1e6;
    // Decimal megabytes rounded to one place: 1,200,000 bytes gives 1.2, and the point then
    // becomes a comma.
    std::string text = fmt::format("{:.1f}", static_cast<double>(bytes) / kMegabyte);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// The spool file's PDF part uploaded: the job id, or why not. `pdf_bytes` is set once the part
// is known.
UploadResult read_check_and_upload(const std::filesystem::path& spool_path,
                                   const UploadTarget& target, std::size_t& pdf_bytes,
                                   UploadShown& shown) {
    // Mapped rather than read: the document goes from the page cache into the upload without a
    // copy of 25 MB in between.
    const auto mapped = MappedFile::open(spool_path);
    // When the file cannot be mapped, nothing is checked or uploaded.
    if (!mapped) {
        return std::unexpected(read_failure(mapped.error()));
    }
    // content only views the mapping, which stays alive until upload_job returns, so the upload
    // reads the mapped pages directly.
    const std::string_view content = mapped->bytes();
    const DocumentCheck check = check_document(content);
    if (const auto* not_pdf = std::get_if<NotPdf>(&check)) {
        return std::unexpected(not_pdf_failure(not_pdf->message));
    }
    const std::size_t offset = std::get<PdfFound>(check).offset;
    if (offset > 0) {
        logging::log_line(
            fmt::format("PDF-inhoud gevonden na {} prefix-bytes (PJL-envelop verwijderd)", offset));
    }
    const std::string_view pdf = content.substr(offset);
    // The size of the part actually sent, envelope excluded, stored before the upload so the
    // caller has it for the print event.
    pdf_bytes = pdf.size();
    // Every progress report goes through UploadShown, which applies its delay and step limits.
    return upload_job(pdf, spool_path, target, [&shown](std::uint64_t sent, std::uint64_t total) {
        shown.progress(sent, total);
    });
}

void open_job_page(const std::string& job_id, HandOffDesktop& desktop,
                   const HandOffConfig& settings) {
    const std::string url = job_page_url(settings.base_url, job_id);
    logging::log_line(fmt::format("Openen in browser: {}", url));
    const auto opened = desktop.open_url(url);
    if (opened) {
        return;
    }
    // The job is on the web app already, so the user is given the address to open by hand.
    logging::log_line(fmt::format("Browser openen mislukt: {}", opened.error()));
    // The job was uploaded, so this is an error event with the job id, yet the hand-off still
    // counts as done.
    telemetry::record_event(TelemetryEventType::Error, "print.browser_open", opened.error(),
                            nlohmann::json{{"jobId", job_id}});
    desktop.show_error_dialog(
        fmt::format("{} - Browser openen mislukt", settings.brand_name),
        fmt::format("De printopdracht is geüpload, maar de browser kon niet worden geopend. "
                    "Open zelf: {}",
                    url));
}

void report_failure(const PrintFailure& failure, std::uint64_t duration_ms, HandOffDesktop& desktop,
                    const HandOffConfig& settings) {
    logging::log_line(fmt::format("Fout bij uploaden: {}", failure.message));
    // A stopped upload is only logged: no event and no dialog.
    if (failure.stopped) {
        return;  // the program is going; the job stays in the journal and the next start tells
    }
    // httpStatus is always present in meta, as null when the failure carries no status.
    nlohmann::json meta{{"durationMs", duration_ms}, {"httpStatus", nullptr}};
    if (failure.http_status) {
        meta["httpStatus"] = *failure.http_status;
    }
    telemetry::record_event(TelemetryEventType::Error, failure.code, failure.message, meta);
    desktop.show_error_dialog(fmt::format("{} - Uploadfout", settings.brand_name), failure.message);
}

}  // namespace

void report_too_large(std::uint32_t job_id, HandOffDesktop& desktop,
                      const HandOffConfig& settings) {
    logging::log_line(fmt::format("Printopdracht te groot: taak {} - meer dan {} bytes", job_id,
                                  config::kMaxDocumentBytes));
    // The limit appears twice: as 25 MB in the text and as the exact byte count from
    // config::kMaxDocumentBytes.
    const std::string message = fmt::format(
        "De printopdracht is te groot: Drukvink neemt documenten tot 25 MB ({} bytes) aan. Print "
        "het document in delen of maak het bestand kleiner.",
        config::kMaxDocumentBytes);
    telemetry::record_event(TelemetryEventType::Error, "print.too_large", message,
                            nlohmann::json{{"limitBytes", config::kMaxDocumentBytes}});
    desktop.show_error_dialog(fmt::format("{} - Uploadfout", settings.brand_name), message);
}

void report_interrupted_jobs(const std::vector<std::uint32_t>& job_ids, HandOffDesktop& desktop,
                             const HandOffConfig& settings) {
    if (job_ids.empty()) {
        return;
    }
    // One log line per job, but one event and one dialog for the whole batch.
    for (const std::uint32_t job_id : job_ids) {
        logging::log_line(fmt::format(
            "Printopdracht onderbroken: taak {} is niet afgerond doordat Drukvink stopte", job_id));
    }
    // Singular wording for one job; otherwise the count is filled in, for example 3
    // printopdrachten.
    const std::string message =
        job_ids.size() == 1
            ? std::string(
                  "Drukvink stopte terwijl een printopdracht werd verwerkt. Die "
                  "printopdracht is niet aangekomen: print het document opnieuw.")
            : fmt::format(
                  "Drukvink stopte terwijl {} printopdrachten werden verwerkt. Die "
                  "printopdrachten zijn niet aangekomen: print de documenten opnieuw.",
                  job_ids.size());
    telemetry::record_event(TelemetryEventType::Error, "print.interrupted", message,
                            nlohmann::json{{"jobs", job_ids.size()}});
    desktop.show_error_dialog(fmt::format("{} - Printopdracht onderbroken", settings.brand_name),
                              message);
}

std::string percent_encode_job_id(std::string_view job_id) {
    std::string encoded;
    // The unencoded length is only a lower bound: each escaped byte takes three characters, so "a
    // b" becomes a%20b.
    encoded.reserve(job_id.size());
    for (const char c : job_id) {
        const auto byte = static_cast<unsigned char>(c);
        if (passes_unencoded(byte)) {
            encoded += c;
        } else {
            encoded += fmt::format("%{:02X}", byte);
        }
    }
    return encoded;
}

std::string upload_progress_text(std::string_view brand_name, std::uint64_t sent,
                                 std::uint64_t total) {
    // A zero total also lands here, which keeps the division below from dividing by zero.
    if (total == 0 || sent >= total) {
        return fmt::format("Je print is verzonden en wordt door {} verwerkt\u2026", brand_name);
    }
    constexpr std::uint64_t kPercent = 100;
    // The percentage is truncated: 1,200,000 of 5,000,000 bytes reads 1,2 van 5,0 MB verzonden (24
    // %).
    return fmt::format("{} van {} MB verzonden ({} %)", megabytes(sent), megabytes(total),
                       sent * kPercent / total);
}

std::string job_page_url(std::string_view base_url, std::string_view job_id) {
    // Only the job id is percent-encoded; base_url is inserted as given.
    return fmt::format("{}/print?jobId={}", base_url, percent_encode_job_id(job_id));
}

ipp::JobResult hand_off_job(std::uint32_t job_id, const std::filesystem::path& spool_path,
                            HandOffDesktop& desktop, const HandOffConfig& settings) {
    logging::log_line(
        fmt::format("Printopdracht ontvangen: taak {} - {}", job_id, spool_path.string()));
    const auto started = std::chrono::steady_clock::now();
    std::size_t pdf_bytes = 0;
    UploadShown shown(job_id, desktop, settings);
    const UploadResult uploaded =
        read_check_and_upload(spool_path, settings.upload, pdf_bytes, shown);
    // Taken before the progress ends, so the duration covers mapping, checking and uploading.
    const std::uint64_t duration_ms = elapsed_ms(started);
    // Called here rather than left to the destructor, because open_job_page and report_failure
    // follow in this scope.
    shown.end();

    // Only the failure branch assigns result; a successful upload returns it as constructed, even
    // when the browser could not be opened.
    ipp::JobResult result;
    if (uploaded) {
        telemetry::record_event(
            TelemetryEventType::Print, std::nullopt, std::nullopt,
            nlohmann::json{
                {"bytes", pdf_bytes}, {"durationMs", duration_ms}, {"jobId", *uploaded}});
        open_job_page(*uploaded, desktop, settings);
    } else {
        report_failure(uploaded.error(), duration_ms, desktop, settings);
        result = std::unexpected(ipp::JobFailure(
            uploaded.error().message, uploaded.error().stopped ? ipp::JobFailure::Kind::Interrupted
                                                               : ipp::JobFailure::Kind::Failed));
    }
    return result;
}

}  // namespace drukvink::upload
