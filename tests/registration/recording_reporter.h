/*
 * Records what the registration code reports so tests can inspect it afterwards. reporter() hands
 * out a RegistrationReporter whose two callbacks append to one shared State under its mutex and
 * notify its condition variable. events(), dialogs() and wait_for_dialog() read that same State
 * under the same mutex, so a test thread can read or wait while another thread reports.
 */
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "registration/print_queue.h"

namespace drukvink::registration {

// One record_error call, with the calling thread's id and name kept so tests can check which
// thread reported.
struct RecordedEvent {
    std::string code;
    std::string message;
    nlohmann::json meta;
    std::thread::id thread;
    std::string thread_name;
};

struct RecordedDialog {
    std::string title;
    std::string body;
};

// Stands in for telemetry and the dialogs, remembering what reached them and from where. The
// callbacks share the record, so a registration thread may outlive the recorder safely.
class RecordingReporter {
public:
    RegistrationReporter reporter() const {
        return RegistrationReporter{
            .record_error =
                [state = state_](const std::string& code, const std::string& message,
                                 const nlohmann::json& meta) {
                    // Linux thread names fit in 16 bytes with their terminator; the zeroed buffer
                    // leaves an empty name if the call fails. The name is fetched before locking,
                    // so the lock covers only the push.
                    char name[16] = {};
                    ::pthread_getname_np(::pthread_self(), name, sizeof name);
                    std::lock_guard lock(state->mutex);
                    state->events.push_back(
                        {code, message, meta, std::this_thread::get_id(), name});
                    // Any wake counts as a change; wait_for_dialog re-checks its own condition.
                    state->changed.notify_all();
                },
            .show_error_dialog =
                [state = state_](const std::string& title, const std::string& body) {
                    std::lock_guard lock(state->mutex);
                    state->dialogs.push_back({title, body});
                    state->changed.notify_all();
                },
        };
    }

    // Returns a copy, so callers read it without holding the lock while callbacks keep appending.
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    std::vector<RecordedDialog> dialogs() const {
        std::lock_guard lock(state_->mutex);
        return state_->dialogs;
    }
    bool wait_for_dialog(std::chrono::seconds limit) const {
        std::unique_lock lock(state_->mutex);
        // The predicate is checked before the first wait, so a dialog already recorded returns
        // true at once; false only when the limit passes with no dialog.
        return state_->changed.wait_for(lock, limit, [&] { return !state_->dialogs.empty(); });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<RecordedEvent> events;
        std::vector<RecordedDialog> dialogs;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace drukvink::registration
