/*
 * Writes, removes and inspects a freedesktop autostart entry that starts the executable with
 * --hidden. enable builds the entry text with autostart_entry_text, which quotes the path through
 * desktop_exec_quote, writes it beside the entry and renames it into place; disable deletes the
 * entry. is_enabled reads the entry, keeps the deciding keys of its [Desktop Entry] group through
 * parse_entry and unescape_value, recovers the program from Exec with exec_program and compares it
 * with the executable. An entry path that is not absolute means no home was found: enable fails,
 * while disable and is_enabled report nothing there.
 */
#include "lifecycle/xdg_login_item.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "config/process_config.h"
#include "util/file_io.h"

namespace drukvink::lifecycle {
namespace {

// Carriage returns are stripped only at the end, so lines of a file with CRLF endings still
// compare equal to "[Desktop Entry]" or "true".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Undoes the escapes of a desktop entry string value (\s \n \t \r \\).
std::string unescape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            switch (next) {
                case 's':
                    out += ' ';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    out += next;
                    break;
            }
        } else {
            out += value[i];
        }
    }
    return out;
}

// exec stays empty when the group has no Exec key; each flag is set by the last matching line,
// since later lines overwrite earlier ones.
struct Entry {
    std::optional<std::string> exec;
    bool hidden = false;
    bool gnome_disabled = false;
};

// Reads the keys that decide whether the entry runs, from its [Desktop Entry] group.
Entry parse_entry(std::string_view text) {
    Entry entry;
    bool in_group = false;
    std::istringstream lines{std::string(text)};
    for (std::string raw; std::getline(lines, raw);) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off, so keys of action groups such as
            // [Desktop Action x] never count.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "Exec") entry.exec = unescape_value(value);
        // Only the exact text "true" hides the entry; "True" or "1" leave it shown.
        if (key == "Hidden") entry.hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") entry.gnome_disabled = value == "false";
    }
    return entry;
}

}  // namespace

// Two layers are applied in turn. For the argument a"b% the first gives "a\"b%%", and the second
// doubles the backslash, giving "a\\"b%%".
std::string desktop_exec_quote(std::string_view argument) {
    // Inside double quotes, " ` $ and \ are escaped with a backslash, and a literal % is doubled
    // since it would start a field code.
    std::string exec = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
        if (c == '%') exec += '%';
        exec += c;
    }
    exec += '"';
    // The file itself escapes every backslash once more, and line breaks and tabs.
    std::string value;
    for (const char c : exec) {
        if (c == '\n') {
            value += "\\n";
        } else if (c == '\r') {
            value += "\\r";
        } else if (c == '\t') {
            value += "\\t";
        } else {
            if (c == '\\') value += '\\';
            value += c;
        }
    }
    return value;
}

// Receives a value whose file layer unescape_value has already undone, so only the quoting layer
// is reversed here. Tracing "a\"b%%" --hidden: the backslash yields ", %% yields %, and the
// closing quote returns a"b%. An unquoted value ends at its first space or tab, or runs to the end
// when there is none.
std::optional<std::string> exec_program(std::string_view exec) {
    exec = trim(exec);
    if (exec.empty()) return std::nullopt;
    std::string program;
    if (exec.front() != '"') {
        const auto end = exec.find_first_of(" \t");
        for (const char c : exec.substr(0, end))
            program += c;
        return program;
    }
    for (std::size_t i = 1; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '\\' && i + 1 < exec.size()) {
            program += exec[++i];
        } else if (c == '"') {
            return program;
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            program += '%';
            ++i;
        } else {
            program += c;
        }
    }
    return std::nullopt;  // no closing quote
}

std::string autostart_entry_text(const std::filesystem::path& executable, std::string_view name) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={} Drukvink\n"
        "Comment=Virtuele printer voor {}\n"
        "Exec={} --hidden\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name, name, desktop_exec_quote(executable.string()));
}

XdgLoginItem::XdgLoginItem(std::filesystem::path entry, std::filesystem::path executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::optional<std::filesystem::path> XdgLoginItem::default_entry_path() {
    std::filesystem::path base;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        // Without either variable the caller gets nothing and passes an empty path, which enable
        // rejects as not absolute.
        return std::nullopt;
    }
    return base / "autostart" / fmt::format("{}.desktop", kBundleId);
}

Result<void> XdgLoginItem::enable() {
    // Without a home there is no place the desktop looks in; a relative path would write into
    // whatever directory the program was started from.
    if (!entry_.is_absolute()) {
        return failure(
            "geen map voor programma's die starten bij het inloggen (HOME en XDG_CONFIG_HOME "
            "ontbreken)");
    }
    std::error_code ec;
    std::filesystem::create_directories(entry_.parent_path(), ec);
    // Written aside and renamed, so the desktop never reads half an entry.
    const auto temporary = std::filesystem::path(entry_.string() + ".tmp");
    if (auto written =
            write_file(temporary, autostart_entry_text(executable_, process_config().name));
        !written) {
        return failure(fmt::format("{}: {}", entry_.string(), written.error()));
    }
    // Renaming over an existing entry replaces it in one step, and the temporary file is removed
    // when the rename fails.
    std::filesystem::rename(temporary, entry_, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return failure(fmt::format("{}: {}", entry_.string(), ec.message()));
    }
    return {};
}

Result<void> XdgLoginItem::disable() {
    if (!entry_.is_absolute()) {
        return {};  // there is no entry to take away
    }
    std::error_code ec;
    // Removing an entry that does not exist reports no error, so disabling twice succeeds.
    std::filesystem::remove(entry_, ec);
    if (ec) {
        return failure(fmt::format("{}: {}", entry_.string(), ec.message()));
    }
    return {};
}

Result<bool> XdgLoginItem::is_enabled() {
    if (!entry_.is_absolute()) {
        return false;
    }
    std::error_code ec;
    // exists sets ec only when it cannot tell, such as when a directory on the way cannot be read;
    // a plain absence is not an error.
    if (!std::filesystem::exists(entry_, ec)) {
        if (ec) return failure(ec.message());
        return false;
    }
    auto text = read_file(entry_, 64 * 1024);
    if (!text) {
        return failure(text.error());
    }
    const Entry entry = parse_entry(*text);
    if (entry.hidden || entry.gnome_disabled || !entry.exec) {
        return false;
    }
    const auto program = exec_program(*entry.exec);
    // Paths are compared element by element without resolving links, so an entry that runs another
    // copy, or this one through a symlink, counts as not enabled.
    return program && std::filesystem::path(*program) == executable_;
}

}  // namespace drukvink::lifecycle
