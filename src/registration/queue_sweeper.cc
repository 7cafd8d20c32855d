#include "registration/queue_sweeper.h"

#include <pthread.h>

#include <algorithm>

#include "util/thread_start.h"

namespace drukvink::registration {
namespace {

// How often a sweep looks whether the handed-off job has left the printer. The print system
// takes our answer within milliseconds and ends the job soon after.
constexpr std::chrono::milliseconds kSettlePoll{100};

}  // namespace

QueueSweeper::QueueSweeper(PrintQueue queue, std::chrono::milliseconds settle_limit)
    : queue_(std::move(queue)), settle_limit_(settle_limit) {
    thread_ = std::thread([this] {
        start_thread_as("queue-sweeper");
        run();
    });
}

QueueSweeper::~QueueSweeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void QueueSweeper::sweep_after_hand_off() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    wake_.notify_all();
}

void QueueSweeper::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || requested_; });
            if (stopping_) {
                return;
            }
            // Hand-offs that came in while a sweep ran are served by one more sweep.
            requested_ = false;
        }
        // Asked as soon as the hand-off is done, while its job is still being sent. A failure
        // to look is reported by the sweep itself, which meets the same scheduler.
        const std::vector<int> jobs = queue_.processing_jobs().value_or(std::vector<int>{});
        if (!wait_until_sent(jobs)) {
            return;
        }
        queue_.clear_print_queue();
    }
}

bool QueueSweeper::wait_until_sent(const std::vector<int>& jobs) {
    const auto deadline = std::chrono::steady_clock::now() + settle_limit_;
    while (!jobs.empty()) {
        const auto sending = queue_.processing_jobs();
        const bool still_sending = sending && std::ranges::any_of(jobs, [&](int id) {
                                       return std::ranges::find(*sending, id) != sending->end();
                                   });
        if (!still_sending || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, kSettlePoll, [this] { return stopping_; })) {
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    return !stopping_;
}

}  // namespace drukvink::registration
