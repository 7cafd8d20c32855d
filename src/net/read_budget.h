#pragma once

#include <atomic>
#include <cstdint>

namespace drukvink::net {

// The bytes that bodies read ahead on the I/O thread may hold together, shared by one server's
// connections: a connection takes what it may read ahead before reading and gives it back when
// the worker has the body (or the connection ends).
class PrefetchBudget {
public:
    explicit PrefetchBudget(std::uint64_t bytes) : left_(bytes) {}

    // Takes as much of `wanted` as is left; the amount taken.
    std::uint64_t take_up_to(std::uint64_t wanted);

    void give_back(std::uint64_t bytes) { left_ += bytes; }

private:
    std::atomic<std::uint64_t> left_;
};

}  // namespace drukvink::net
