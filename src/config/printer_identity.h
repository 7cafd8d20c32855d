#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drukvink::config {

// Who the printer is, as the IPP service answers for it and as the print system is told of it
// when the queue is registered: one place, so the two never differ.

// The largest document the printer takes (25 MiB), and so the largest request body the service
// reads and the most one job may gather: more is refused.
inline constexpr std::size_t kMaxDocumentBytes = 26'214'400;

// Where the print system reaches the printer: "ipp://127.0.0.1:<port>/ipp/print", also for
// requests that came in over IPv6.
[[nodiscard]] std::string printer_uri(std::uint16_t port);

// "<name> - online printopdracht aanmaken": printer-info, the queue's description.
[[nodiscard]] std::string printer_info(std::string_view name);

// printer-location, the queue's location.
inline constexpr std::string_view kPrinterLocation = "Lokale virtuele printer";

}  // namespace drukvink::config
