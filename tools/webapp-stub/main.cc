// Runs the web app's stand-in on loopback until interrupted:
//   webapp-stub PORT STORAGE_DIR [--upload=ANSWER] [--page=ANSWER] [--events=ANSWER]
// ANSWER is normal, stall, a status (500), or html, checkpoint or attention with an optional
// ":STATUS". Point the program at it with TRONKVELD_URL=<the printed URL>. The answers can be
// changed while it runs: POST /stub/answer?endpoint=upload&answer=checkpoint:403
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "webapp_stub.h"

namespace {

int usage() {
    (void)std::fputs(
        "usage: webapp-stub PORT STORAGE_DIR [--upload=ANSWER] [--page=ANSWER] "
        "[--events=ANSWER]\n"
        "ANSWER: normal | stall | <status> | html[:<status>] | checkpoint[:<status>] | "
        "attention[:<status>]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using drukvink::webapp_stub::WebAppStub;
    if (argc < 3) return usage();
    const std::string_view port_text = argv[1];
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
        return usage();
    }

    // Signals are taken by sigwait below, never by a worker thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto started = WebAppStub::start({
        .port = static_cast<std::uint16_t>(port),
        .storage_dir = argv[2],
        .keep_bodies = false,
        .report =
            [](const std::string& line) {
                (void)std::printf("%s\n", line.c_str());
                (void)std::fflush(stdout);
            },
    });
    if (!started) {
        (void)std::fprintf(stderr, "webapp-stub: %s\n", started.error().c_str());
        return 1;
    }
    auto& stub = **started;
    for (int i = 3; i < argc; ++i) {
        const std::string_view option = argv[i];
        const auto eq = option.find('=');
        if (!option.starts_with("--") || eq == std::string_view::npos) return usage();
        const auto endpoint = drukvink::webapp_stub::parse_endpoint(option.substr(2, eq - 2));
        const auto answer = drukvink::webapp_stub::parse_answer(option.substr(eq + 1));
        if (!endpoint || !answer) return usage();
        stub.set_answer(*endpoint, *answer);
    }

    (void)std::printf("%s\n", stub.base_url().c_str());
    (void)std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
