#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/login_item.h"
#include "shell/shell.h"

namespace drukvink::test_support {

// Stands in for the desktop: records what the application asked of it and lets a test play the
// user (menu clicks, dialog answers, closing the window). Posted tasks wait until the test runs
// them, as the main loop would.
class FakeShell : public shell::Shell {
public:
    struct Window {
        shell::WindowSpec spec;
        bool visible = false;
        int focus_count = 0;
        shell::Size logical_size;
    };
    struct ShownDialog {
        shell::Dialog dialog;
        std::function<void(std::optional<std::string>)> on_answer;
    };

    // --- shell::Shell ---
    void post(std::function<void()> task) override;
    void exit(int code) override;
    Result<void> restart() override;
    void set_handlers(shell::Handlers handlers) override;
    void register_command(const std::string& name, shell::CommandHandler handler) override;
    void set_activation_policy(shell::ActivationPolicy policy) override;
    Result<void> create_tray(const std::string& id, const std::string& tooltip,
                             const shell::Menu& menu) override;
    bool has_tray(const std::string& id) override;
    bool tray_shown() override;
    Result<void> set_tray_menu(const std::string& id, const shell::Menu& menu) override;
    bool has_window(const std::string& label) override;
    Result<void> create_window(const shell::WindowSpec& spec) override;
    Result<void> show_window(const std::string& label) override;
    Result<void> focus_window(const std::string& label) override;
    Result<void> hide_window(const std::string& label) override;
    Result<void> destroy_window(const std::string& label) override;
    Result<shell::Size> inner_size(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;
    Result<void> set_inner_size(const std::string& label, shell::Size size) override;
    Result<void> emit(const std::string& event, const shell::Json& payload) override;
    void show_dialog(const shell::Dialog& dialog,
                     std::function<void(std::optional<std::string>)> on_answer) override;
    Result<void> notify(const std::string& title, const std::string& body) override;
    Result<void> notify_lasting(const std::string& key, const std::string& title,
                                const std::string& body) override;
    void withdraw_notification(const std::string& key) override;
    Result<void> open_url(const std::string& url) override;
    Result<void> open_file(const std::filesystem::path& file) override;

    // --- the test's side ---
    // Runs the posted tasks (and those they post) until none is left.
    void run_posted();
    // Waits up to `timeout` for a posted task, then runs everything posted.
    bool run_posted_within(std::chrono::milliseconds timeout);
    // Calls a registered window command as the page would.
    Result<shell::Json> call(const std::string& command, const shell::Json& arguments = {});

    std::mutex mutex;  // guards everything below
    shell::Handlers handlers;
    std::map<std::string, shell::CommandHandler> commands;
    std::optional<shell::Menu> tray_menu;
    std::string tray_tooltip;
    std::optional<Window> window;
    std::vector<std::pair<std::string, shell::Json>> emitted;
    std::vector<ShownDialog> dialogs;
    std::vector<std::pair<std::string, std::string>> notifications;
    // Lasting notifications shown now, by key: title and body.
    std::map<std::string, std::pair<std::string, std::string>> lasting_notifications;
    std::vector<std::string> opened_urls;
    std::vector<std::filesystem::path> opened_files;
    std::vector<shell::ActivationPolicy> policies;
    std::vector<int> exit_codes;
    int restarts = 0;
    // The desktop operations that change what the user sees, in order: "policy:accessory",
    // "tray:create", "window:create", "window:show", "window:destroy", "dialog:<title>",
    // "exit:<code>".
    std::vector<std::string> journal;
    double scale = 1.0;
    // Whether the desktop shows tray icons.
    bool tray_host = true;
    // Failures to inject.
    std::optional<std::string> fail_create_window;
    std::optional<std::string> fail_tray;
    std::optional<std::string> fail_open_url;
    std::optional<std::string> fail_restart;

private:
    std::condition_variable posted_cv_;
    std::deque<std::function<void()>> posted_;
};

// A login item whose answers the test decides.
class FakeLoginItem : public lifecycle::LoginItem {
public:
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() override;

    std::mutex mutex;
    bool enabled = false;
    bool refuse_enable = false;  // enable() reports success but nothing changes
    bool refuse_disable = false;
    std::optional<std::string> query_error;
    int enable_calls = 0;
    int disable_calls = 0;
};

}  // namespace drukvink::test_support
