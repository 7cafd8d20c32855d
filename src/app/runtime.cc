/*
 * Owns the program's short-lived threads and routes status changes to the tray and status page.
 * spawn adds threads under threads_mutex_. sleep_unless_stopping waits on that mutex with
 * stopping_cv_. join_threads sets stopping_, wakes the sleepers and joins what was spawned.
 */
#include "app/runtime.h"

#include "app/status_window.h"
#include "app/tray.h"
#include "util/thread_start.h"

namespace drukvink {

Runtime::Runtime(shell::Shell& shell, lifecycle::LoginItem& login_item, ProcessConfig config,
                 RuntimeSetup setup)
    : shell_(shell), login_item_(login_item), config_(std::move(config)), setup_(std::move(setup)) {
    // The show callback only posts; status_.served(), the tray refresh and the status emit all run
    // on the shell's event loop.
    status_.set_show([this] {
        shell_.post([this] {
            status_.served();
            refresh_tray_menu(*this);
            emit_status(*this);
        });
    });
}

Runtime::~Runtime() {
    join_threads();
}

void Runtime::join_threads() {
    std::list<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // stopping_ is set under the mutex the sleepers wait with, so none misses the wake. The
        // list is swapped out so joining runs without the lock, which a thread calling spawn or
        // sleep_unless_stopping would otherwise block on.
        stopping_ = true;
        threads.swap(threads_);
    }
    stopping_cv_.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void Runtime::spawn(std::function<void()> work) {
    std::lock_guard lock(threads_mutex_);
    threads_.emplace_back([work = std::move(work)] {
        use_alternate_signal_stack();
        work();
    });
}

bool Runtime::sleep_unless_stopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(threads_mutex_);
    // wait_for answers the predicate, so stopping gives false here and a full timeout gives true.
    return !stopping_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

}  // namespace drukvink
