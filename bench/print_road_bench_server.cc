// Runs the IPP service with the real hand-off to a web app at BASE_URL, for
// bench/print_road.sh: `print_road_bench_server BASE_URL`. Prints its port, then one line per
// job with monotonic-clock times in nanoseconds (the same clock in every process):
//   job <id> received-ns <t> hand-off-ns <start> <end> ok|failed <message>
// "received" is when the request carrying the document's last bytes had been read and parsed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "ipp/codec.h"
#include "ipp/ipp_service.h"
#include "upload/hand_off.h"

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// No browser and no dialogs: only the upload is measured.
class QuietDesktop : public drukvink::upload::HandOffDesktop {
public:
    drukvink::Result<void> open_url(const std::string&) override { return {}; }
    void show_error_dialog(const std::string& title, const std::string& body) override {
        std::fprintf(stderr, "dialog: %s: %s\n", title.c_str(), body.c_str());
    }
    void show_upload_progress(std::uint32_t, const std::string&, const std::string&) override {}
    void end_upload_progress(std::uint32_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: print_road_bench_server BASE_URL\n", stderr);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const std::string base_url = argv[1];
    const drukvink::upload::HandOffConfig settings{
        .brand_name = "tronkveld",
        .base_url = base_url,
        .upload = {.url = base_url + "/api/print-jobs"},
    };
    QuietDesktop desktop;
    std::atomic<std::int64_t> received{0};

    drukvink::ipp::IppHooks hooks;
    hooks.on_request = [&received](std::uint16_t operation, std::size_t) {
        // Print-Job and Send-Document carry documents.
        if (operation == drukvink::ipp::operation::kPrintJob ||
            operation == drukvink::ipp::operation::kSendDocument) {
            received = now_ns();
        }
    };
    hooks.on_job = [&](std::uint32_t job_id, const std::filesystem::path& spool) {
        const std::int64_t start = now_ns();
        auto result = drukvink::upload::hand_off_job(job_id, spool, desktop, settings);
        const std::int64_t end = now_ns();
        std::printf("%s\n", fmt::format("job {} received-ns {} hand-off-ns {} {} {}", job_id,
                                        received.load(), start, end,
                                        result ? "ok" : "failed " + result.error().message)
                                .c_str());
        std::fflush(stdout);
        return result;
    };
    auto service = drukvink::ipp::start_ipp_service("tronkveld", 0, std::move(hooks));
    if (!service) {
        std::fputs("could not listen\n", stderr);
        return 1;
    }
    std::printf("%u\n", service->port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
