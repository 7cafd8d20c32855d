#include "net/body_prefetch.h"

#include <algorithm>

namespace drukvink::net {

std::uint64_t PrefetchBudget::take_up_to(std::uint64_t wanted) {
    std::uint64_t left = left_.load();
    std::uint64_t taken = 0;
    do {
        taken = std::min(left, wanted);
    } while (taken > 0 && !left_.compare_exchange_weak(left, left - taken));
    return taken;
}

}  // namespace drukvink::net
