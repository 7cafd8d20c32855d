#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/event_sink.h"
#include "telemetry/delivery.h"
#include "telemetry/queue_helpers.h"

extern char** environ;

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using test_support::EventSink;
using test_support::TmpSandbox;

// Starts the churner and waits until it says it is flushing. Its pid, or -1.
pid_t start_churner(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char byte = 0;
    const bool said_ready = spawned == 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (spawned == 0 && !said_ready) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return spawned == 0 ? pid : -1;
}

// Every line of the queue must be an event we wrote or a junk line we wrote; every event the
// web app has not accepted must still be there.
void expect_nothing_lost(const std::filesystem::path& queue, const std::set<std::string>& written,
                         const std::set<std::string>& junk, const std::set<std::string>& accepted) {
    std::set<std::string> present;
    for (const auto& line : test::file_lines(queue)) {
        if (junk.contains(line)) {
            continue;
        }
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object() && event.contains("id")) << "torn line: " << line;
        const std::string id = event["id"];
        ASSERT_TRUE(written.contains(id)) << id;
        present.insert(id);
    }
    for (const auto& id : written) {
        if (!accepted.contains(id)) {
            ASSERT_TRUE(present.contains(id)) << "undelivered event lost: " << id;
        }
    }
}

TEST(QueueKill, KillingTheFlushAtRandomMomentsLosesNoUndeliveredEvent) {
    TmpSandbox sandbox;
    const auto queue = sandbox / "telemetry-queue.jsonl";
    const auto temp = sandbox / "telemetry-queue.jsonl.tmp";
    EventSink sink;
    const DeliveryOptions options{.queue_dir = sandbox.path(),
                                  .endpoint = sink.base_url() + std::string(kEventsPath)};

    std::set<std::string> written;
    std::set<std::string> junk;
    int next = 0;
    // Appends a round's worth of fresh events and one junk line, which makes the next flush
    // rewrite the file before it sends anything.
    const auto add_round = [&](int round) {
        // Keep the queue under its bound, so only deliveries may take events away.
        const auto queued = test::queued_ids(queue).size();
        const int fresh = std::min<int>(120, 900 - static_cast<int>(queued));
        std::string lines;
        for (int i = 0; i < fresh; ++i, ++next) {
            written.insert(test::numbered_id(next));
            lines += test::event_line(test::numbered_id(next)) + "\n";
        }
        const std::string bad = fmt::format("kapot {}", round);
        junk.insert(bad);
        lines += bad + "\n";
        std::ofstream out(queue, std::ios::app | std::ios::binary);
        out << lines;
    };

    // One whole flush, timed, so the kills spread over the flushing of this build (a sanitizer
    // build is many times slower).
    add_round(-1);
    const auto started = std::chrono::steady_clock::now();
    flush_queue(options);
    const auto flush_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);

    std::random_device entropy;
    const unsigned seed = entropy();
    SCOPED_TRACE(fmt::format("seed {}, one flush {} us", seed, flush_time.count()));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay_us(0, 2 * flush_time.count() + 1000);

    int caught_rewriting = 0;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        add_round(round);
        // Some batches are kept by the web app, so kept and delivered events are both in play.
        sink.answer(round % 3 == 2 ? 503 : 200);

        const pid_t child =
            start_churner({DRUKVINK_QUEUE_CHURNER, sandbox.path().string(), options.endpoint});
        ASSERT_GT(child, 0);
        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        } else {
            // Every other round aims at a rewrite: wait until a temporary file is being
            // written, then strike within its first half millisecond.
            const auto give_up = std::chrono::steady_clock::now() + 2s;
            while (!std::filesystem::exists(temp) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(20us);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random) % 500));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ended on its own";

        if (std::filesystem::exists(temp)) {
            ++caught_rewriting;
        }
        const auto accepted = sink.accepted_ids();
        expect_nothing_lost(queue, written, junk,
                            std::set<std::string>(accepted.begin(), accepted.end()));
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    RecordProperty("kills_inside_a_rewrite", caught_rewriting);
    EXPECT_GT(caught_rewriting, 0) << "no kill landed inside a rewrite";

    // Whatever is left goes out in the end: every event reached the web app.
    sink.answer(200);
    flush_queue(options);
    const auto accepted = sink.accepted_ids();
    EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()), written);
    EXPECT_TRUE(test::file_lines(queue).empty());
}

}  // namespace
}  // namespace drukvink::telemetry
