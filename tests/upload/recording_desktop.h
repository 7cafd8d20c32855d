#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "upload/hand_off.h"

namespace drukvink::upload {

struct RecordedDialog {
    std::string title;
    std::string body;
};

// Stands in for the desktop: remembers every URL, dialog and upload shown, and can be told that
// the browser will not open. Safe from any thread.
class RecordingDesktop : public HandOffDesktop {
public:
    Result<void> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        journal_.push_back("open");
        if (opener_error_) return failure(*opener_error_);
        return {};
    }
    void show_error_dialog(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        dialogs_.push_back({title, body});
        journal_.push_back("dialog");
    }
    void show_upload_progress(std::uint32_t job_id, const std::string& title,
                              const std::string& body) override {
        std::lock_guard lock(mutex_);
        progress_.push_back({job_id, title + ": " + body});
        shown_progress_.insert(job_id);
        if (journal_.empty() || journal_.back() != "progress") journal_.push_back("progress");
    }
    void end_upload_progress(std::uint32_t job_id) override {
        std::lock_guard lock(mutex_);
        progress_.push_back({job_id, "ended"});
        shown_progress_.erase(job_id);
        journal_.push_back("ended");
    }
    void fail_to_open(std::string error) {
        std::lock_guard lock(mutex_);
        opener_error_ = std::move(error);
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<RecordedDialog> dialogs() const {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }
    // Every change to what an upload showed, in order: "title: text", or "ended".
    std::vector<std::pair<std::uint32_t, std::string>> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // Jobs whose progress is shown now.
    std::set<std::uint32_t> shown_progress() const {
        std::lock_guard lock(mutex_);
        return shown_progress_;
    }
    // What the user saw, in order: "progress" (once for a run of changes), "ended", "open",
    // "dialog".
    std::vector<std::string> journal() const {
        std::lock_guard lock(mutex_);
        return journal_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> opener_error_;
    std::vector<std::string> opened_;
    std::vector<RecordedDialog> dialogs_;
    std::vector<std::pair<std::uint32_t, std::string>> progress_;
    std::set<std::uint32_t> shown_progress_;
    std::vector<std::string> journal_;
};

}  // namespace drukvink::upload
