#pragma once

#include <string>
#include <string_view>

#include "ipp/codec.h"
#include "ipp/ipp_server.h"

namespace drukvink::ipp {

// "ipp://127.0.0.1:<port>/ipp/print", also for requests that came in over IPv6.
[[nodiscard]] std::string printer_uri(std::uint16_t port);

// Answers a parsed request by its operation id. Every answer is successful-ok.
[[nodiscard]] std::string dispatch_operation(const IppServer& server, const IppRequest& request,
                                             std::string_view printer_uri);

}  // namespace drukvink::ipp
