#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// What the program shows of itself, and the one way it changes.

namespace drukvink {

// The virtual printer as the user is shown it.
enum class PrinterStatus : std::uint8_t { Starting = 0, Ready = 1, Error = 2 };

// "starting", "ready" or "error": how the status page names the status.
[[nodiscard]] std::string_view status_key(PrinterStatus status);

// The printer's status and what it follows, a waiting update, and how the window shows itself.
struct ShownState {
    std::string message;           // problem text shown as the status detail
    bool update_ready = false;     // a downloaded update waits
    bool visible_mode = false;     // auto-start is off, so the program keeps itself in sight
    bool window_revealed = false;  // the status window has been shown since it was made
    PrinterStatus status = PrinterStatus::Starting;

    // What `status` and `message` follow (see settle_status).
    bool listening = false;            // the IPP service answers
    bool queue_registered = false;     // the print system has our queue
    std::string service_problem;       // why the IPP service could not start
    std::string registration_problem;  // why the queue could not be registered
};

// Sets `status` and `message` from what they follow: ready once the service listens and the
// queue is registered; an error while either has a problem (the service's first); starting
// until then.
void settle_status(ShownState& state);

// Holds the shown state behind its lock. Every change goes through change(), which settles the
// status and, when what the tray menu or the status page shows has changed, asks for them to be
// brought up to date; those asks are coalesced until the desktop has served the last one.
class StatusModel {
public:
    // `show` brings the tray menu and the status page up to date; it is called on the thread
    // that made the change, outside the lock, and posts its work to the desktop, which calls
    // served() before it reads the state. Set once, before the first change.
    void set_show(std::function<void()> show) { show_ = std::move(show); }

    // Runs `read` on the state under the lock and answers what it answered.
    template <typename F>
    decltype(auto) read(F&& read) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(read)(std::as_const(state_));
    }
    [[nodiscard]] ShownState now() const {
        return read([](const ShownState& s) { return s; });
    }

    // Runs `change` on the state under the lock, settles the status, and has the change shown
    // when the status, its message or a waiting update differs from before. Answers what
    // `change` answered. Keep `change` to field reads and writes.
    template <typename F>
    decltype(auto) change(F&& change) {
        std::unique_lock lock(mutex_);
        const auto before = shown(state_);
        if constexpr (std::is_void_v<std::invoke_result_t<F, ShownState&>>) {
            std::forward<F>(change)(state_);
            settle_and_show(std::move(lock), before);
        } else {
            auto answer = std::forward<F>(change)(state_);
            settle_and_show(std::move(lock), before);
            return answer;
        }
    }

    // Has the tray menu and the status page brought up to date, for a change of what they show
    // that the model does not hold (the login item's).
    void publish();
    // Called by the work `show` posted, before it reads the state: a change after this point is
    // shown again.
    void served() { pending_ = false; }

private:
    // What the tray menu and the status page show of the state, copied so that a change can
    // compare with what was before it.
    static std::tuple<PrinterStatus, std::string, bool> shown(const ShownState& s) {
        return {s.status, s.message, s.update_ready};
    }
    // Settles the status under the lock, lets go of it, and publishes when what is shown moved
    // from `before`.
    void settle_and_show(std::unique_lock<std::mutex> lock,
                         const std::tuple<PrinterStatus, std::string, bool>& before);

    mutable std::mutex mutex_;
    ShownState state_;
    std::function<void()> show_;
    std::atomic<bool> pending_{false};
};

}  // namespace drukvink
