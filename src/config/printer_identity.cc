/*
 * Formats the printer's loopback IPP address and its description text from the port and the
 * printer name.
 */
#include "config/printer_identity.h"

#include <fmt/format.h>

namespace drukvink::config {

std::string printer_uri(std::uint16_t port) {
    return fmt::format("ipp://127.0.0.1:{}/ipp/print", port);
}

std::string printer_info(std::string_view name) {
    return fmt::format("{} - online printopdracht aanmaken", name);
}

}  // namespace drukvink::config
