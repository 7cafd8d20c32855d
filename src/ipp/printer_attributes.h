#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace drukvink::ipp {

// "urn:uuid:…" derived from the printer name alone, so the same name is the same printer in
// every run.
[[nodiscard]] std::string printer_uuid(std::string_view printer_name);

// The printer URI with its scheme made http and its path removed: "http://127.0.0.1:6310".
[[nodiscard]] std::string printer_more_info(std::string_view printer_uri);

// Whole seconds since the service started; the first two seconds both count as 1.
[[nodiscard]] std::uint32_t printer_up_time(std::chrono::steady_clock::time_point started,
                                            std::chrono::steady_clock::time_point now);

// The printer-attributes group of a Get-Printer-Attributes answer, fixed but for the up-time.
// Everything else is encoded once, when the service starts.
class PrinterAttributes {
public:
    PrinterAttributes() = default;
    PrinterAttributes(std::string_view printer_name, std::string_view printer_uri);

    // The group tag and all attributes, with the given up-time.
    [[nodiscard]] std::string group(std::uint32_t up_time) const;

private:
    std::string before_up_time_;
    std::string after_up_time_;
};

}  // namespace drukvink::ipp
