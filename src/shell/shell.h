#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace drukvink::shell {

// One entry of a tray menu. Separators carry no id or text.
struct MenuItem {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only

    bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

struct Rgb {
    std::uint8_t red, green, blue;
};

// Everything the application decides about a window at creation.
struct WindowSpec {
    std::string label;
    std::string page;  // one of the application's own pages
    std::string title;
    double width = 0;  // inner size in logical pixels
    double height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool visible = true;
    Rgb background{255, 255, 255};
};

struct Size {
    double width = 0;
    double height = 0;
};

enum class DialogKind { Info, Warning, Error };

struct Dialog {
    DialogKind kind = DialogKind::Info;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // the first is the default (confirming) one
};

enum class ActivationPolicy {
    Regular,    // visible among the running programs (task bar)
    Accessory,  // tray only
};

// What the desktop raises and the application answers.
struct Handlers {
    std::function<void(const std::string& item_id)> on_menu;
    // The tray icon was activated (clicked) other than to open its menu.
    std::function<void()> on_tray_activate;
    // The user asked to close a window. Answer true to keep it open.
    std::function<bool(const std::string& label)> on_close_requested;
    // The event loop is asked to end, with the program's own exit code or with none (when the
    // desktop asks by itself). Answer true to keep running.
    std::function<bool(std::optional<int> code)> on_exit_requested;
};

// JSON that the application hands to pages keeps its members in the order they were written.
using Json = nlohmann::ordered_json;

// A command the status page may call by name: JSON arguments in, a JSON result or an error out.
using CommandHandler = std::function<Result<Json>(const Json& arguments)>;

// The desktop as the application sees it: event loop, tray, the status window, dialogs,
// notifications and the default handlers for URLs and files. Everything but `post` is called on
// the main thread; other threads reach the desktop by posting a task.
class Shell {
public:
    virtual ~Shell() = default;

    // Runs the task on the main thread, later; never waits for it.
    virtual void post(std::function<void()> task) = 0;
    // Asks the event loop to end with the code (the exit request carries it).
    virtual void exit(int code) = 0;
    // Replaces the running program with a fresh start of its executable; returns only when
    // that failed, with why.
    virtual Result<void> restart() = 0;

    virtual void set_handlers(Handlers handlers) = 0;
    virtual void register_command(const std::string& name, CommandHandler handler) = 0;
    virtual void set_activation_policy(ActivationPolicy policy) = 0;

    virtual Result<void> create_tray(const std::string& id, const std::string& tooltip,
                                     const Menu& menu) = 0;
    [[nodiscard]] virtual bool has_tray(const std::string& id) = 0;
    // Whether the desktop shows tray icons at all: GNOME, say, shows none without an extension.
    [[nodiscard]] virtual bool tray_shown() = 0;
    virtual Result<void> set_tray_menu(const std::string& id, const Menu& menu) = 0;

    [[nodiscard]] virtual bool has_window(const std::string& label) = 0;
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual Result<void> show_window(const std::string& label) = 0;
    virtual Result<void> focus_window(const std::string& label) = 0;
    virtual Result<void> hide_window(const std::string& label) = 0;
    // Closes the window for good, with its page and what the page took (its web process); a
    // later create_window makes it afresh.
    virtual Result<void> destroy_window(const std::string& label) = 0;
    // Inner size in physical pixels.
    virtual Result<Size> inner_size(const std::string& label) = 0;
    virtual Result<double> scale_factor(const std::string& label) = 0;
    // Inner size in logical pixels.
    virtual Result<void> set_inner_size(const std::string& label, Size size) = 0;
    // Delivers an application event to every page.
    virtual Result<void> emit(const std::string& event, const Json& payload) = 0;

    // Shows a dialog without waiting for the user. The answer (the chosen button's text, or none
    // when the dialog was dismissed) arrives later through `on_answer`, on any thread.
    virtual void show_dialog(const Dialog& dialog,
                             std::function<void(std::optional<std::string> button)> on_answer) = 0;
    virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    // A notification that stays until withdrawn: shown under `key` the first time, changed in
    // place after that.
    virtual Result<void> notify_lasting(const std::string& key, const std::string& title,
                                        const std::string& body) = 0;
    // Takes the lasting notification of that key away; nothing when there is none.
    virtual void withdraw_notification(const std::string& key) = 0;
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> open_file(const std::filesystem::path& file) = 0;
};

}  // namespace drukvink::shell
