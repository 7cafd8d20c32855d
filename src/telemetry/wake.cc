/*
 * Implements the wake channel. A shared WakeState counts waiting messages and live senders under
 * one mutex, and its condition variable wakes the receiver when either changes. Each send adds one
 * message, each wait takes at most one, and install_wake_sender parks a single sender behind an
 * atomic pointer so send_wake can reach it from any thread.
 */
#include "telemetry/wake.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace drukvink::telemetry {

struct WakeState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t pending = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

namespace {

// Set once and never freed, like the context: no lock is needed to reach it.
std::atomic<const WakeSender*> g_sender{nullptr};

}  // namespace

WakeSender::WakeSender(std::shared_ptr<WakeState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// Delegating to the shared-state constructor makes every copy count as one more sender.
WakeSender::WakeSender(const WakeSender& other) : WakeSender(other.state_) {}

WakeSender::~WakeSender() {
    // A moved-from sender has no state and must not lower the count a second time.
    if (!state_) {
        return;  // moved from
    }
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
        state_->arrived.notify_all();
    }
}

bool WakeSender::send() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
        return false;
    }
    ++state_->pending;
    state_->arrived.notify_one();
    return true;
}

WakeReceiver::WakeReceiver(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}

WakeReceiver::~WakeReceiver() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
}

WakeReceiver::Wait WakeReceiver::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->arrived.wait_for(
        lock, timeout, [&] { return state_->pending > 0 || state_->senders == 0; });
    // A waiting message is taken even when the wait ended by closing or by timeout, so messages
    // sent before the last sender left still arrive before Closed.
    if (state_->pending > 0) {
        --state_->pending;
        return Wait::Message;
    }
    // ready without a message can only mean no sender is left.
    return ready ? Wait::Closed : Wait::TimedOut;
}

void WakeReceiver::drain() {
    std::lock_guard lock(state_->mutex);
    state_->pending = 0;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
    auto state = std::make_shared<WakeState>();
    return {WakeSender(state), WakeReceiver(state)};
}

bool install_wake_sender(WakeSender sender) {
    // Avoids allocating when a sender is already in place; the compare-exchange below settles a
    // race between two callers.
    if (g_sender.load(std::memory_order_acquire) != nullptr) {
        return false;
    }
    // Never deleted once installed, so its sender count keeps the channel from closing.
    auto* kept = new WakeSender(std::move(sender));
    const WakeSender* expected = nullptr;
    if (!g_sender.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) {
        delete kept;
        return false;
    }
    return true;
}

void send_wake() {
    if (const WakeSender* sender = g_sender.load(std::memory_order_acquire)) {
        (void)sender->send();
    }
}

}  // namespace drukvink::telemetry
