#include "support/fake_shell.h"

namespace drukvink::test_support {

// posted_cv_ is notified after the lock is released, so run_posted_within wakes as soon as a task
// arrives.
void FakeShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        posted_.push_back(std::move(task));
    }
    posted_cv_.notify_all();
}

// Takes one task at a time under the lock and runs it unlocked, so tasks posted while running are
// also run before this returns.
void FakeShell::run_posted() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
    }
}

bool FakeShell::run_posted_within(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex);
        // Tasks already queued satisfy the predicate at once; if none arrives within the timeout
        // nothing runs and false is returned.
        if (!posted_cv_.wait_for(lock, timeout, [this] { return !posted_.empty(); })) {
            return false;
        }
    }
    run_posted();
    return true;
}

// Only records the code; nothing stops and control returns to the caller.
void FakeShell::exit(int code) {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
    journal.push_back("exit:" + std::to_string(code));
}

// The restart is counted even when a failure is injected.
Result<void> FakeShell::restart() {
    std::lock_guard lock(mutex);
    ++restarts;
    if (fail_restart) return failure(*fail_restart);
    return {};
}

void FakeShell::set_handlers(shell::Handlers new_handlers) {
    std::lock_guard lock(mutex);
    handlers = std::move(new_handlers);
}

void FakeShell::register_command(const std::string& name, shell::CommandHandler handler) {
    std::lock_guard lock(mutex);
    commands[name] = std::move(handler);
}

void FakeShell::set_activation_policy(shell::ActivationPolicy policy) {
    std::lock_guard lock(mutex);
    policies.push_back(policy);
    journal.push_back(policy == shell::ActivationPolicy::Regular ? "policy:regular"
                                                                 : "policy:accessory");
}

// The tray id is ignored, so has_tray answers for "main" after any successful create_tray.
Result<void> FakeShell::create_tray(const std::string&, const std::string& tooltip,
                                    const shell::Menu& menu) {
    std::lock_guard lock(mutex);
    if (fail_tray) return failure(*fail_tray);
    tray_menu = menu;
    tray_tooltip = tooltip;
    journal.emplace_back("tray:create");
    return {};
}

// True only for the id "main" and only once a tray menu is held.
bool FakeShell::has_tray(const std::string& id) {
    std::lock_guard lock(mutex);
    return id == "main" && tray_menu.has_value();
}

Result<void> FakeShell::set_tray_menu(const std::string&, const shell::Menu& menu) {
    std::lock_guard lock(mutex);
    if (fail_tray) return failure(*fail_tray);
    tray_menu = menu;
    return {};
}

// Matches against the single window held, if any.
bool FakeShell::has_window(const std::string& label) {
    std::lock_guard lock(mutex);
    return window && window->spec.label == label;
}

Result<void> FakeShell::create_window(const shell::WindowSpec& spec) {
    std::lock_guard lock(mutex);
    if (fail_create_window) return failure(*fail_create_window);
    // Visibility comes from the spec, the focus count starts at 0, and the logical size is the
    // spec's width and height; a second create replaces the first window.
    window = Window{spec, spec.visible, 0, {spec.width, spec.height}};
    journal.emplace_back("window:create");
    return {};
}

// Labels are ignored: every window call acts on the one window and fails only when none exists.
Result<void> FakeShell::show_window(const std::string&) {
    std::lock_guard lock(mutex);
    if (!window) return failure("no window");
    window->visible = true;
    journal.emplace_back("window:show");
    return {};
}

Result<void> FakeShell::focus_window(const std::string&) {
    std::lock_guard lock(mutex);
    if (!window) return failure("no window");
    ++window->focus_count;
    return {};
}

Result<void> FakeShell::hide_window(const std::string&) {
    std::lock_guard lock(mutex);
    if (!window) return failure("no window");
    window->visible = false;
    return {};
}

// Reports the tray_host setting, whether or not a tray was created.
bool FakeShell::tray_shown() {
    std::lock_guard lock(mutex);
    return tray_host;
}

Result<void> FakeShell::destroy_window(const std::string&) {
    std::lock_guard lock(mutex);
    if (!window) return failure("no window");
    window.reset();
    journal.emplace_back("window:destroy");
    return {};
}

// Returns the logical size times scale, e.g. 800 by 600 at scale 2.0 gives 1600 by 1200.
Result<shell::Size> FakeShell::inner_size(const std::string&) {
    std::lock_guard lock(mutex);
    if (!window) return failure("no window");
    return shell::Size{window->logical_size.width * scale, window->logical_size.height * scale};
}

Result<double> FakeShell::scale_factor(const std::string&) {
    std::lock_guard lock(mutex);
    return scale;
}

// The size is stored as given as the logical size, without dividing by scale.
Result<void> FakeShell::set_inner_size(const std::string&, shell::Size size) {
    std::lock_guard lock(mutex);
    if (!window) return failure("no window");
    window->logical_size = size;
    return {};
}

Result<void> FakeShell::emit(const std::string& event, const shell::Json& payload) {
    std::lock_guard lock(mutex);
    emitted.emplace_back(event, payload);
    return {};
}

// The callback is kept, not called; a test answers the dialog by calling on_answer from dialogs.
void FakeShell::show_dialog(const shell::Dialog& dialog,
                            std::function<void(std::optional<std::string>)> on_answer) {
    std::lock_guard lock(mutex);
    dialogs.push_back({dialog, std::move(on_answer)});
    journal.push_back("dialog:" + dialog.title);
}

Result<void> FakeShell::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
    return {};
}

Result<void> FakeShell::notify_lasting(const std::string& key, const std::string& title,
                                       const std::string& body) {
    std::lock_guard lock(mutex);
    // A later call with the same key replaces the earlier title and body.
    lasting_notifications[key] = {title, body};
    return {};
}

void FakeShell::withdraw_notification(const std::string& key) {
    std::lock_guard lock(mutex);
    lasting_notifications.erase(key);
}

Result<void> FakeShell::open_url(const std::string& url) {
    std::lock_guard lock(mutex);
    if (fail_open_url) return failure(*fail_open_url);
    opened_urls.push_back(url);
    return {};
}

Result<void> FakeShell::open_file(const std::filesystem::path& file) {
    std::lock_guard lock(mutex);
    opened_files.push_back(file);
    return {};
}

// The handler is copied under the lock and called after releasing it, so a handler that uses the
// shell's other methods does not deadlock on the non-recursive mutex.
Result<shell::Json> FakeShell::call(const std::string& command, const shell::Json& arguments) {
    shell::CommandHandler handler;
    {
        std::lock_guard lock(mutex);
        const auto it = commands.find(command);
        if (it == commands.end()) return failure("unknown command " + command);
        handler = it->second;
    }
    return handler(arguments);
}

// Each call is counted and reports success, even when refuse_enable leaves the state unchanged.
Result<void> FakeLoginItem::enable() {
    std::lock_guard lock(mutex);
    ++enable_calls;
    if (!refuse_enable) enabled = true;
    return {};
}

Result<void> FakeLoginItem::disable() {
    std::lock_guard lock(mutex);
    ++disable_calls;
    if (!refuse_disable) enabled = false;
    return {};
}

// An injected query_error takes precedence over the stored state.
Result<bool> FakeLoginItem::is_enabled() {
    std::lock_guard lock(mutex);
    if (query_error) return failure(*query_error);
    return enabled;
}

}  // namespace drukvink::test_support
