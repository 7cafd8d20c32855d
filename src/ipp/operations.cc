#include "ipp/operations.h"

#include <fmt/format.h>

namespace drukvink::ipp {

std::string printer_uri(std::uint16_t port) {
    return fmt::format("ipp://127.0.0.1:{}/ipp/print", port);
}

std::string dispatch_operation(const IppServer& /*server*/, const IppRequest& request,
                               std::string_view /*printer_uri*/) {
    // Operations without a handler of their own get the operation attributes alone.
    return operation_response(request.request_id);
}

}  // namespace drukvink::ipp
