#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/status_model.h"
#include "config/process_config.h"
#include "lifecycle/installation.h"
#include "lifecycle/login_item.h"
#include "lifecycle/updater.h"
#include "shell/shell.h"

namespace drukvink {

// What the menu items that reach into other parts of the program do. Wired at start-up.
struct MenuActions {
    std::function<void()> reregister;
    std::function<void()> update;
    std::function<void()> toggle_autostart;
    std::function<void()> quit;
};

// The slot for one downloaded update, behind its own lock.
class PendingUpdateSlot {
public:
    void put(lifecycle::DownloadedUpdate update) {
        std::lock_guard lock(mutex_);
        update_ = std::move(update);
    }
    // Empties the slot, answering what it held.
    std::optional<lifecycle::DownloadedUpdate> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(update_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<lifecycle::DownloadedUpdate> update_;
};

// How this run of the program is set up, fixed when it starts.
struct RuntimeSetup {
    // What installs updates; none where the program does not update itself.
    lifecycle::Updater* updater = nullptr;
    // False when run from a build tree: then the login item is never switched on.
    bool packaged = true;
    // Set when the package manager keeps the program up to date, with the reason.
    std::optional<lifecycle::FixedInstallation> updates_managed_by;
    // How long after its creation the status window is shown if its page stays silent.
    std::chrono::milliseconds reveal_delay{1200};
    MenuActions menu_actions;
};

// What the program's features run against: the desktop, the login item, the configuration, how
// this run is set up, the shown status and the program's short-lived threads. Application makes
// one and hands it to each feature.
class Runtime {
public:
    // Changes of what is shown reach the tray menu and the status page through the desktop's
    // event loop.
    Runtime(shell::Shell& shell, lifecycle::LoginItem& login_item, ProcessConfig config,
            RuntimeSetup setup = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Waits for the short-lived threads started through spawn().
    ~Runtime();

    [[nodiscard]] shell::Shell& shell() { return shell_; }
    [[nodiscard]] lifecycle::LoginItem& login_item() { return login_item_; }
    [[nodiscard]] const ProcessConfig& config() const { return config_; }
    [[nodiscard]] StatusModel& status() { return status_; }

    // Runs work (a timer, a manual check, quitting, the update loop) on a thread of its own.
    // Long-running work waits with sleep_unless_stopping so the handle can go.
    void spawn(std::function<void()> work);
    // Sleeps for the duration; answers false early when the handle is going away.
    bool sleep_unless_stopping(std::chrono::milliseconds duration);
    // Wakes the sleepers and waits for every thread started through spawn(); later spawns
    // are joined the same way. For an owner whose members those threads use.
    void join_threads();

    [[nodiscard]] const RuntimeSetup& setup() const { return setup_; }
    [[nodiscard]] PendingUpdateSlot& pending_update() { return pending_update_; }

    // A version that was installed here and did not come up: never offered again. Set at
    // start-up, before the update loop runs.
    [[nodiscard]] const std::optional<std::string>& refused_update() const {
        return refused_update_;
    }
    void refuse_update(std::string version) { refused_update_ = std::move(version); }

private:
    shell::Shell& shell_;
    lifecycle::LoginItem& login_item_;
    ProcessConfig config_;
    RuntimeSetup setup_;
    StatusModel status_;
    PendingUpdateSlot pending_update_;
    std::optional<std::string> refused_update_;
    std::mutex threads_mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::list<std::thread> threads_;
};

}  // namespace drukvink
