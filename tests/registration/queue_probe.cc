// The program's registration road without its desktop: the IPP service on the given port, the
// queue registered and kept as the program keeps it, every document that arrives told on
// standard output. Run by the tests as an account without the right to add printers.
// Arguments: the IPP port and the keeper's check period in milliseconds. Ends on SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ipp/ipp_server.h"
#include "registration/print_queue.h"
#include "registration/queue_keeper.h"
#include "util/file_io.h"

namespace {

using namespace drukvink;

volatile sig_atomic_t stopping = 0;

void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s <ipp port> <check ms>\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &action, nullptr);

    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const registration::PrintQueue queue({.name = "tronkveld", .ipp_port = port}, {});
    ipp::IppHooks hooks{
        .on_listening = [](std::uint16_t) { say("listening"); },
        .on_job = [](std::uint32_t job_id,
                     const std::filesystem::path& spool_file) -> ipp::JobResult {
            const auto document = read_file(spool_file, 64 << 20);
            say(fmt::format("print {} {}", job_id, document ? document->size() : 0));
            return {};
        },
        .is_own_document =
            [&queue](std::string_view document) {
                if (!queue.is_renewal_document(document)) {
                    return false;
                }
                say("renewal");
                return true;
            },
    };
    const auto service = ipp::start_ipp_server("tronkveld", port, std::move(hooks));

    registration::QueueKeeper keeper(
        queue, {.check = std::chrono::milliseconds(std::atoi(argv[2]))},
        [](const Result<registration::QueueKind>& outcome) {
            say(!outcome                                     ? "failed " + outcome.error()
                : *outcome == registration::QueueKind::Local ? "registered local"
                                                             : "registered permanent");
        });
    (void)keeper.register_now(false);
    keeper.keep([](std::chrono::milliseconds pause) {
        for (auto slept = std::chrono::milliseconds(0); slept < pause && stopping == 0;
             slept += std::chrono::milliseconds(10)) {
            ::usleep(10'000);
        }
        return stopping == 0;
    });
    return 0;
}
