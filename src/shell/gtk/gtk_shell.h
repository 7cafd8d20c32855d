#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/tray_icon.h"
#include "shell/gtk/web_window.h"
#include "shell/shell.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the toolkit's own type names, declared ahead
typedef struct _GMainLoop GMainLoop;
typedef struct _NotifyNotification NotifyNotification;
typedef struct _WebKitWebContext WebKitWebContext;
// NOLINTEND(bugprone-reserved-identifier)

namespace drukvink::shell::gtk {

struct GtkShellOptions {
    // The bundle identifier ("nl.tronkveld.drukvink"): the program's class on the desktop and
    // the desktop entry its notifications belong to.
    std::string application_id;
    // What the desktop calls the program, for example above its notifications.
    std::string application_name;
    // Replaces the running program with a fresh start of its executable; returns only when
    // that failed, with why, and the program then keeps running.
    std::function<Result<void>()> restart;
};

// The Linux desktop: the GTK main loop, WebKitGTK windows with the application's own pages,
// a StatusNotifier tray icon, message dialogs, libnotify notifications and the default
// handlers for URLs and files.
//
// Exit requests: `exit(code)` asks `on_exit_requested(code)`; SIGINT and SIGHUP (a terminal
// asking the program to stop) ask `on_exit_requested(nullopt)`, which may refuse; SIGTERM asks
// with code 0, so a session ending is not held up.
class GtkShell final : public Shell, private WindowHost, private TrayHost {
public:
    // Sets GTK up on the default display; fails when there is none.
    [[nodiscard]] static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the event loop until an exit request goes through; returns its code.
    int run();

    // Ends the desktop side once the loop has ended: the tray icon and the windows go at once,
    // and every task posted and not yet run, or posted from now on, is dropped unrun (so a
    // thread waiting on one learns so instead of waiting for ever). Main thread.
    void close();

    // Safe from any thread.
    void post(std::function<void()> task) override;
    // Safe from any thread: the request itself is handled on the main thread.
    void exit(int code) override;
    Result<void> restart() override;

    void set_handlers(Handlers handlers) override;
    void register_command(const std::string& name, CommandHandler handler) override;
    void set_activation_policy(ActivationPolicy policy) override;

    Result<void> create_tray(const std::string& id, const std::string& tooltip,
                             const Menu& menu) override;
    [[nodiscard]] bool has_tray(const std::string& id) override;
    // Asks the session's StatusNotifier watcher whether a host (a tray) is registered with it.
    [[nodiscard]] bool tray_shown() override;
    Result<void> set_tray_menu(const std::string& id, const Menu& menu) override;

    [[nodiscard]] bool has_window(const std::string& label) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<void> show_window(const std::string& label) override;
    Result<void> focus_window(const std::string& label) override;
    Result<void> hide_window(const std::string& label) override;
    // When the last window goes, so does the WebKit context, and with it the network process.
    Result<void> destroy_window(const std::string& label) override;
    Result<Size> inner_size(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;
    Result<void> set_inner_size(const std::string& label, Size size) override;
    Result<void> emit(const std::string& event, const Json& payload) override;

    void show_dialog(const Dialog& dialog,
                     std::function<void(std::optional<std::string> button)> on_answer) override;
    Result<void> notify(const std::string& title, const std::string& body) override;
    Result<void> notify_lasting(const std::string& key, const std::string& title,
                                const std::string& body) override;
    void withdraw_notification(const std::string& key) override;
    Result<void> open_url(const std::string& url) override;
    Result<void> open_file(const std::filesystem::path& file) override;

private:
    explicit GtkShell(GtkShellOptions options);

    // WindowHost
    Result<Json> run_command(const std::string& name, const Json& arguments) override;
    bool close_requested(const std::string& label) override;
    void window_destroyed(const std::string& label) override;
    // TrayHost
    void menu_chosen(const std::string& item_id) override;
    void tray_activated() override;

    void request_exit(std::optional<int> code);
    void quit(int code);
    Result<WebWindow*> window(const std::string& label);
    // The directory that holds our icons for the desktop to read, filled on first use.
    Result<std::filesystem::path> icon_dir();
    // libnotify set up under the program's name, once.
    Result<void> init_notifications();
    // A new notification with the program's icon and desktop entry.
    GObjectPtr<NotifyNotification> new_notification(const std::string& title,
                                                    const std::string& body);
    // Runs the task on the main thread once the current event is done, unless the shell is gone.
    void later(std::function<void()> task);

    struct PostedTask;

    GtkShellOptions options_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Tasks posted and not yet run; none are taken once the shell is closed.
    std::mutex posted_mutex_;
    std::set<PostedTask*> posted_;
    bool closed_ = false;
    std::optional<std::filesystem::path> icon_dir_;
    Handlers handlers_;
    std::map<std::string, CommandHandler> commands_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    GMainLoop* loop_ = nullptr;
    std::optional<int> exit_code_;
    std::vector<unsigned> signal_sources_;
    GObjectPtr<WebKitWebContext> web_context_;
    std::map<std::string, std::unique_ptr<TrayIcon>> trays_;
    std::map<std::string, std::unique_ptr<WebWindow>> windows_;
    std::map<std::string, GObjectPtr<NotifyNotification>> lasting_notifications_;
};

}  // namespace drukvink::shell::gtk
