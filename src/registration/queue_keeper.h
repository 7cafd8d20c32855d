#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "registration/print_queue.h"
#include "util/result.h"

namespace drukvink::registration {

// How the keeper paces itself.
struct KeeperTiming {
    // After a failed registration: the first pause before trying again, doubling up to the
    // limit. The print system may start after the session, or on demand.
    std::chrono::milliseconds retry = std::chrono::seconds(5);
    std::chrono::milliseconds retry_limit = std::chrono::minutes(5);
    // How often a registered queue is checked, and a temporary one renewed. CUPS 2.4.2 drops a
    // temporary queue that has been idle for 60 s (later versions wait 300 s); 40 s leaves a
    // busy machine 20 s.
    std::chrono::milliseconds check = std::chrono::seconds(40);
};

// Keeps the queue registered for as long as the program runs: tries a failed registration
// again with growing pauses and no dialogs, renews a temporary queue before the print system
// drops it, and registers again when the queue has gone. A failure that goes on is told once
// (log and telemetry), when it starts; its end shows in the log as the registration's success.
// Every registration, the user's own included, goes through here one at a time, and none
// happens once the queue is removed.
class QueueKeeper {
public:
    // Told every registration's outcome, and a queue that has gone (as a failure).
    using Report = std::function<void(const Result<QueueKind>&)>;

    QueueKeeper(PrintQueue queue, KeeperTiming timing, Report report);

    // One registration now, on the calling thread.
    Result<QueueKind> register_now(bool manual);

    // The keeping, on the calling thread, until `pause` answers false (the program stops) or
    // the queue is removed. `pause` sleeps for the duration it is given.
    void keep(const std::function<bool(std::chrono::milliseconds)>& pause);

    // Removes the queue, after which nothing registers it again.
    void remove();

private:
    // Renews a temporary queue and looks whether the queue is still there; false when it has
    // gone.
    bool check();

    PrintQueue queue_;
    KeeperTiming timing_;
    Report report_;
    std::mutex mutex_;  // held for each registration, check and the removal
    std::optional<QueueKind> registered_;
    std::optional<Renewal> renewal_;  // how the temporary queue was last kept
    bool failing_ = false;            // the last registration failed
    bool removed_ = false;
};

}  // namespace drukvink::registration
