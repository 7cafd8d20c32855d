// Runs the IPP service alone, for load tools to drive: `ipp_bench_server PORT`.
// Every request is logged through log_line, as the application does.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "ipp/ipp_service.h"
#include "logging/log.h"

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    drukvink::ipp::IppHooks hooks;
    hooks.on_request = [](std::uint16_t operation, std::size_t length) {
        drukvink::logging::log_line(
            fmt::format("IPP-verzoek: operatie 0x{:04X} ({} bytes)", operation, length));
    };
    auto service = drukvink::ipp::start_ipp_service("tronkveld", static_cast<std::uint16_t>(port),
                                                    std::move(hooks));
    if (!service) {
        std::fprintf(stderr, "could not listen on port %d\n", port);
        return 1;
    }
    std::printf("%u\n", service->port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
