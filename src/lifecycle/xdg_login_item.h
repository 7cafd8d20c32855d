#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle/login_item.h"

namespace drukvink::lifecycle {

// The login item of a freedesktop session: an autostart entry that runs the executable with
// "--hidden". It counts as enabled when the entry exists, runs this executable, and is not
// switched off by the desktop's own keys (Hidden, X-GNOME-Autostart-enabled).
class XdgLoginItem : public LoginItem {
public:
    // `entry` is where the desktop looks for it; `executable` what it runs.
    XdgLoginItem(std::filesystem::path entry, std::filesystem::path executable);

    // $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (~/.config when unset); none without a
    // home directory.
    [[nodiscard]] static std::optional<std::filesystem::path> default_entry_path();

    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() override;

    [[nodiscard]] const std::filesystem::path& entry() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

// The Exec line's program, quoted as desktop entries require (and escaped for the file).
[[nodiscard]] std::string desktop_exec_quote(std::string_view argument);

// The entry's text for this executable.
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& executable,
                                               std::string_view name);

// The first word of an Exec value with its quoting undone; none when it is malformed.
[[nodiscard]] std::optional<std::string> exec_program(std::string_view exec_value);

}  // namespace drukvink::lifecycle
