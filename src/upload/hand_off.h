#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipp/job_result.h"
#include "upload/upload.h"
#include "util/result.h"

namespace drukvink::upload {

// What the hand-off needs from the desktop. The application wires it to the shell; tests record
// the calls.
class HandOffDesktop {
public:
    virtual ~HandOffDesktop() = default;
    // Opens the URL with the user's default handler; the failure is the opener's error text.
    virtual Result<void> open_url(const std::string& url) = 0;
    // Shows an error dialog and returns at once.
    virtual void show_error_dialog(const std::string& title, const std::string& body) = 0;
    // Shows how far the job's upload is, or changes what is shown; returns at once.
    virtual void show_upload_progress(std::uint32_t job_id, const std::string& title,
                                      const std::string& body) = 0;
    // Takes the job's progress away again; returns at once.
    virtual void end_upload_progress(std::uint32_t job_id) = 0;
};

// How long an upload runs before it is shown, and how often what is shown may change.
inline constexpr std::chrono::milliseconds kShowUploadAfter{2000};
inline constexpr std::chrono::milliseconds kUploadProgressStep{500};

struct HandOffConfig {
    std::string brand_name;  // starts every dialog title
    std::string base_url;    // the job page lives under it
    UploadTarget upload;
    std::chrono::milliseconds show_upload_after = kShowUploadAfter;
};

// What an upload under way shows: how much has gone out, or that the web app is at work once
// everything has. "2,5 van 25,0 MB verzonden (10 %)".
[[nodiscard]] std::string upload_progress_text(std::string_view brand_name, std::uint64_t sent,
                                               std::uint64_t total);

// Turns one spooled job into an open job page: read, check, upload, open. Every failure is
// logged, recorded and shown, and its message returned.
// An upload cut off because the program is stopping is only logged, and answered as
// interrupted: the next start tells the user. Runs on the calling thread for as long as the
// upload takes.
[[nodiscard]] ipp::JobResult hand_off_job(std::uint32_t job_id,
                                          const std::filesystem::path& spool_path,
                                          HandOffDesktop& desktop, const HandOffConfig& settings);

// A job refused for a document over the limit: logged, recorded ("print.too_large") and shown
// like a failed upload.
void report_too_large(std::uint32_t job_id, HandOffDesktop& desktop, const HandOffConfig& settings);

// Jobs that a previous run took in and never finished (it was killed or crashed meanwhile):
// logged, recorded ("print.interrupted") and shown, so the user prints them again.
void report_interrupted_jobs(const std::vector<std::uint32_t>& job_ids, HandOffDesktop& desktop,
                             const HandOffConfig& settings);

// The job id's UTF-8 bytes with everything but letters, digits and !'()*-._~ as %XX.
[[nodiscard]] std::string percent_encode_job_id(std::string_view job_id);

// "<base URL>/print?jobId=<encoded id>".
[[nodiscard]] std::string job_page_url(std::string_view base_url, std::string_view job_id);

}  // namespace drukvink::upload
