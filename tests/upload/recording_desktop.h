#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "upload/hand_off.h"

namespace drukvink::upload {

struct RecordedDialog {
    std::string title;
    std::string body;
};

// Stands in for the desktop and the print queue: remembers every URL, dialog and queue
// clearing, and can be told that the browser will not open. Safe from any thread.
class RecordingDesktop : public HandOffDesktop {
public:
    Result<void> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        changed_.notify_all();
        if (opener_error_) return failure(*opener_error_);
        return {};
    }
    void show_error_dialog(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        dialogs_.push_back({title, body});
        changed_.notify_all();
    }
    void clear_print_queue() override {
        std::unique_lock lock(mutex_);
        const auto clear = clear_;
        lock.unlock();
        if (clear) clear();
        lock.lock();
        ++clearings_;
        changed_.notify_all();
    }

    void fail_to_open(std::string error) {
        std::lock_guard lock(mutex_);
        opener_error_ = std::move(error);
    }
    // What clearing the queue really does, when a test has a print system to clear.
    void clear_with(std::function<void()> clear) {
        std::lock_guard lock(mutex_);
        clear_ = std::move(clear);
    }

    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<RecordedDialog> dialogs() const {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }
    int clearings() const {
        std::lock_guard lock(mutex_);
        return clearings_;
    }
    // Waits until the queue has been cleared `count` times: the last step of every hand-off.
    bool wait_for_clearings(int count, std::chrono::seconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return clearings_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::string> opener_error_;
    std::function<void()> clear_;
    std::vector<std::string> opened_;
    std::vector<RecordedDialog> dialogs_;
    int clearings_ = 0;
};

}  // namespace drukvink::upload
