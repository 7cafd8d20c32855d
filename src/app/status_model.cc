/*
 * Maps a printer status to the status page's key and derives the shown status from the fields it
 * follows. It also finishes a StatusModel change: the status is settled under the lock and
 * compared with the copy taken before the change, and publish runs only after the lock is let go.
 */
#include "app/status_model.h"

namespace drukvink {

std::string_view status_key(PrinterStatus status) {
    switch (status) {
        case PrinterStatus::Ready:
            return "ready";
        case PrinterStatus::Error:
            return "error";
        case PrinterStatus::Starting:
        default:
            return "starting";
    }
}

void settle_status(ShownState& state) {
    if (!state.service_problem.empty() || !state.registration_problem.empty()) {
        state.status = PrinterStatus::Error;
        state.message =
            !state.service_problem.empty() ? state.service_problem : state.registration_problem;
        return;
    }
    state.status =
        state.listening && state.queue_registered ? PrinterStatus::Ready : PrinterStatus::Starting;
    state.message.clear();
}

void StatusModel::settle_and_show(std::unique_lock<std::mutex> lock,
                                  const std::tuple<PrinterStatus, std::string, bool>& before) {
    settle_status(state_);
    const bool differs = before != shown(state_);
    lock.unlock();
    if (differs) {
        publish();
    }
}

void StatusModel::publish() {
    // pending_ stays true from the first publish until served() clears it, so publishes made
    // before the desktop runs the posted work do not call show_ again.
    if (show_ && !pending_.exchange(true)) {
        show_();
    }
}

}  // namespace drukvink
