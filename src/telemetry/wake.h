#pragma once

#include <chrono>
#include <memory>
#include <utility>

namespace drukvink::telemetry {

struct WakeState;

// The sending end of the wake channel. Copies share the channel; the channel closes when the
// last sender is gone.
class WakeSender {
public:
    explicit WakeSender(std::shared_ptr<WakeState> state);
    WakeSender(const WakeSender& other);
    WakeSender& operator=(const WakeSender&) = delete;
    WakeSender(WakeSender&& other) noexcept = default;
    WakeSender& operator=(WakeSender&&) = delete;
    ~WakeSender();

    // Queues one empty message; false once the receiver is gone.
    bool send() const;

private:
    std::shared_ptr<WakeState> state_;
};

// The receiving end, owned by the delivery worker.
class WakeReceiver {
public:
    enum class Wait { Message, TimedOut, Closed };

    explicit WakeReceiver(std::shared_ptr<WakeState> state);
    WakeReceiver(WakeReceiver&&) noexcept = default;
    WakeReceiver& operator=(WakeReceiver&&) noexcept = default;
    WakeReceiver(const WakeReceiver&) = delete;
    WakeReceiver& operator=(const WakeReceiver&) = delete;
    ~WakeReceiver();

    // Takes one message, waiting at most `timeout` for it. Closed once no sender is left and
    // nothing is waiting.
    [[nodiscard]] Wait wait_for(std::chrono::milliseconds timeout);

    // Takes every message that is already waiting, without blocking.
    void drain();

private:
    std::shared_ptr<WakeState> state_;
};

// A channel of empty messages from any number of threads to one receiver.
[[nodiscard]] std::pair<WakeSender, WakeReceiver> make_wake_channel();

// Keeps the sender for the rest of the process, where record_event finds it. Only the first
// sender is kept; later ones are discarded and false is answered.
bool install_wake_sender(WakeSender sender);

// Sends on the process's wake channel, when there is one; a failed send is ignored.
void send_wake();

}  // namespace drukvink::telemetry
