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

}  // namespace drukvink
