#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "registration/print_queue.h"

namespace drukvink::registration {

// Tidies the print queue after every hand-off, once the print system has had our answer for
// the job: a job answered as failed can be parked there (held for a retry) instead of ending,
// and would come back. The sweep, and every question it puts to the print system, runs on a
// thread of its own, owned here, so neither the hand-off's answer nor the next job waits for
// the scheduler.
class QueueSweeper {
public:
    // `settle_limit` bounds how long a sweep waits for the handed-off job to leave the printer.
    explicit QueueSweeper(PrintQueue queue,
                          std::chrono::milliseconds settle_limit = std::chrono::seconds(10));
    // Stops waiting and joins the thread; a sweep that is running finishes its exchange first.
    ~QueueSweeper();
    QueueSweeper(const QueueSweeper&) = delete;
    QueueSweeper& operator=(const QueueSweeper&) = delete;

    // Called once a job has been handed off, before it is answered; returns at once. The sweep
    // notes which of the queue's jobs the print system is sending, and tidies the queue once
    // none of them is being sent any more.
    void sweep_after_hand_off();

private:
    void run();
    // Waits until none of the jobs is being sent; false when the sweeper is stopping.
    bool wait_until_sent(const std::vector<int>& jobs);

    PrintQueue queue_;
    std::chrono::milliseconds settle_limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace drukvink::registration
