#pragma once

#include <chrono>
#include <thread>

namespace drukvink::test_support {

// Asks `done` again every `step` until it holds or `limit` has passed; answers whether it held.
// `done` is asked once more at the deadline, so a slow machine is given the whole limit.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace drukvink::test_support
