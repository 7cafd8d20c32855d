// The program's registration road without its desktop: the IPP service on the given port, the
// queue registered and kept as the program keeps it, every document that arrives told on
// standard output. Run by the tests as an account without the right to add printers.
// Arguments: the IPP port and the keeper's check period in milliseconds. Ends on SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ipp/ipp_service.h"
#include "registration/print_queue.h"
#include "registration/queue_keeper.h"
#include "util/accounts.h"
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
    // As in the program: what reaches the service while the keeper's own print is under way
    // is that print's traffic.
    std::atomic<bool> program_printing{false};
    const registration::PrintQueue queue(
        {.name = "tronkveld", .ipp_port = port},
        {.own_print = [&program_printing](bool under_way) { program_printing = under_way; }});
    ipp::IppHooks hooks{
        .on_listening = [](std::uint16_t) { say("listening"); },
        // What the program would log, one line a request.
        .on_request = [](std::uint16_t operation,
                         std::size_t) { say(fmt::format("request 0x{:04x}", operation)); },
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
        .is_program_printing = [&program_printing] { return program_printing.load(); },
    };
    // Jobs are this account's, and the program's own under its own name, as in the program.
    const auto service = ipp::start_ipp_service(
        "tronkveld", port, std::move(hooks),
        {.access = {.job_owner = account_name(::geteuid()).value_or(""),
                    .program_owner = std::string(registration::kProgramOwner)}});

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
