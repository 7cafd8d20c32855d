/*
 * Maps the printer status to its status-page key and derives `status` and `message` from the
 * service and registration facts in AppState; those two fields only change when settle_status runs
 * again.
 */
#include "app/app_state.h"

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

void settle_status(AppState& state) {
    // Any problem outranks progress, and when both problems are set the service's text is the one
    // shown.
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

}  // namespace drukvink
