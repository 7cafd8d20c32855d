#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace drukvink::net {

// The bytes that the bodies being read on the I/O thread may hold together, shared by one
// server's connections.
//
// A connection reserves all its body may keep before it reads a byte of it (a declared length up
// to the body limit, a chunked body the whole limit) and holds that until a worker takes the
// request or the connection ends. Reserving all at once keeps this free of deadlock: a
// connection that holds a reservation needs nothing more to finish its body, so it finishes (or
// times out) and gives the bytes back. A reservation is clamped to the whole budget, so every
// body can be read in the end.
//
// A connection that finds too little left waits, reading nothing, so its client is slowed by
// TCP instead of the server filling its memory. Waiters are served in the order they came, but
// one that does not fit yet lets a later, smaller one pass: a large body does not hold up small
// ones, and it is first in line whenever bytes come back.
class ReadBudget : public std::enable_shared_from_this<ReadBudget> {
public:
    // Reserved bytes, given back when released or destroyed.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { release(); }

        void release();

    private:
        friend class ReadBudget;
        Hold(std::shared_ptr<ReadBudget> budget, std::uint64_t bytes)
            : budget_(std::move(budget)), bytes_(bytes) {}

        std::shared_ptr<ReadBudget> budget_;
        std::uint64_t bytes_ = 0;
    };
    using Granted = std::function<void(Hold)>;

    // Made with std::make_shared only: holds keep their budget alive.
    explicit ReadBudget(std::uint64_t bytes) : total_(bytes), left_(bytes) {}

    // Reserves `bytes` (at most the whole budget) and calls `granted` with them: at once when
    // they are left, else later on the thread that gives back enough. `waiter` names the caller
    // to cancel().
    void reserve(std::uint64_t bytes, const void* waiter, Granted granted);

    // Forgets a waiter that no longer wants its bytes, and the callback it left.
    void cancel(const void* waiter);

private:
    struct Waiter {
        const void* who;
        std::uint64_t bytes;
        Granted granted;
    };

    void give_back(std::uint64_t bytes);

    std::mutex mutex_;
    const std::uint64_t total_;
    std::uint64_t left_;
    std::list<Waiter> waiting_;
};

}  // namespace drukvink::net
