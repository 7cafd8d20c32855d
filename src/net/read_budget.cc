/*
 * Implements how a ReadBudget reserves bytes and takes them back. A Hold returns its bytes through
 * give_back at most once, on release or on destruction, and is empty afterwards. give_back then
 * grants the waiters in list order, skipping any that still do not fit. Callbacks run outside the
 * mutex, so a callback may itself reserve or release bytes.
 */
#include "net/read_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace drukvink::net {

ReadBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ReadBudget::Hold& ReadBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void ReadBudget::Hold::release() {
    if (budget_ && bytes_ > 0) {
        budget_->give_back(bytes_);
    }
    budget_.reset();
    bytes_ = 0;
}

void ReadBudget::reserve(std::uint64_t bytes, const void* waiter, Granted granted) {
    // Clamping keeps a reservation larger than the whole budget from waiting forever: with a total
    // of 8 MiB, a request for 20 MiB takes 8 MiB.
    bytes = std::min(bytes, total_);
    {
        std::lock_guard lock(mutex_);
        if (bytes > left_) {
            waiting_.push_back({waiter, bytes, std::move(granted)});
            return;
        }
        left_ -= bytes;
    }
    // The grant runs after the lock is released, so a callback that releases another Hold does not
    // deadlock on mutex_.
    granted(Hold(shared_from_this(), bytes));
}

void ReadBudget::cancel(const void* waiter) {
    // The callbacks (and what they keep alive) are destroyed after the lock is let go.
    std::list<Waiter> forgotten;
    const std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const auto next = std::next(it);
        // Every entry left by this waiter is removed, not only the first.
        if (it->who == waiter) forgotten.splice(forgotten.end(), waiting_, it);
        it = next;
    }
}

void ReadBudget::give_back(std::uint64_t bytes) {
    std::vector<Waiter> served;
    {
        std::lock_guard lock(mutex_);
        left_ += bytes;
        // For example, with 3 MiB left and waiters of 5 MiB and then 1 MiB, the first is skipped
        // and the second is granted, which leaves 2 MiB. The loop stops early once nothing is
        // left.
        for (auto it = waiting_.begin(); it != waiting_.end() && left_ > 0;) {
            if (it->bytes > left_) {
                ++it;
                continue;
            }
            left_ -= it->bytes;
            served.push_back(std::move(*it));
            it = waiting_.erase(it);
        }
    }
    for (auto& waiter : served) {
        waiter.granted(Hold(shared_from_this(), waiter.bytes));
    }
}

}  // namespace drukvink::net
