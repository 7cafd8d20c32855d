#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "registration/print_queue.h"

namespace drukvink::registration {

// Tidies the print queue after every hand-off, once the print system has had our answer for
// the job: a job answered as failed can be parked there (held for a retry) instead of ending,
// and would come back. The sweep waits on a thread of its own, owned here, so the hand-off's
// answer is never held up by it.
class QueueSweeper {
public:
    // `settle_limit` bounds how long a sweep waits for the handed-off job to leave the printer.
    explicit QueueSweeper(PrintQueue queue,
                          std::chrono::milliseconds settle_limit = std::chrono::seconds(10));
    // Stops waiting and joins the thread; a sweep that is running finishes its exchange first.
    ~QueueSweeper();
    QueueSweeper(const QueueSweeper&) = delete;
    QueueSweeper& operator=(const QueueSweeper&) = delete;

    // Called by the hand-off before its job is answered: notes which of the queue's jobs the
    // print system is sending, and sweeps once none of them is being sent any more.
    void sweep_after_hand_off();

private:
    void run();
    // Waits until none of the jobs is being sent; false when the sweeper is stopping.
    bool wait_until_sent(const std::vector<int>& jobs);

    PrintQueue queue_;
    std::chrono::milliseconds settle_limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<int>> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace drukvink::registration
