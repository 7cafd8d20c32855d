// The web app's stand-in for bench/kill_restart.sh: like tools/webapp-stub, but it also prints
// one line per telemetry event it receives, so the script can tell whether an event got lost
// across kills:
//   fault_webapp STORAGE_DIR
// Prints its base URL, then "event <id> <type> <code>" per event and the stand-in's own lines.
// Its answers are changed while it runs: POST /stub/answer?endpoint=upload&answer=stall
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "webapp_stub.h"

int main(int argc, char** argv) {
    using drukvink::webapp_stub::WebAppStub;
    if (argc != 2) {
        std::fputs("usage: fault_webapp STORAGE_DIR\n", stderr);
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::mutex print_mutex;
    std::size_t batches_printed = 0;
    WebAppStub* stub = nullptr;
    const auto print = [&](const std::string& line) {
        std::lock_guard lock(print_mutex);
        std::printf("%s\n", line.c_str());
        if (stub != nullptr && line.starts_with("events ")) {
            const auto batches = stub->event_batches();
            for (; batches_printed < batches.size(); ++batches_printed) {
                for (const auto& event : batches[batches_printed]) {
                    std::printf("event %s %s %s\n", event.value("id", "?").c_str(),
                                event.value("type", "?").c_str(), event.value("code", "-").c_str());
                }
            }
        }
        std::fflush(stdout);
    };
    auto started = WebAppStub::start(
        {.port = 0, .storage_dir = argv[1], .keep_bodies = false, .report = print});
    if (!started) {
        std::fprintf(stderr, "fault_webapp: %s\n", started.error().c_str());
        return 1;
    }
    {
        std::lock_guard lock(print_mutex);
        stub = started->get();
        std::printf("%s\n", stub->base_url().c_str());
        std::fflush(stdout);
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    {
        std::lock_guard lock(print_mutex);
        stub = nullptr;
    }
    return 0;
}
