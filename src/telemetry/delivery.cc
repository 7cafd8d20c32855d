#include "telemetry/delivery.h"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "config/data_dir.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "telemetry/context.h"
#include "telemetry/queue.h"
#include "telemetry/queue_file.h"
#include "util/thread_start.h"

namespace drukvink::telemetry {
namespace {

struct QueueFiles {
    std::filesystem::path file;
    std::filesystem::path temp;
};

QueueFiles queue_files(const std::filesystem::path& dir) {
    return {dir / "telemetry-queue.jsonl", dir / "telemetry-queue.jsonl.tmp"};
}

void log_rewrite_failure(const std::string& error) {
    logging::log_line(fmt::format("Telemetriewachtrij bijwerken mislukt: {}", error));
}

// Under the queue lock: reads the queue, trims it to its bound and to valid lines when needed,
// and answers the next batch.
std::vector<QueuedEntry> take_batch_locked(const QueueFiles& files) {
    std::size_t total = 0;
    std::size_t valid = 0;
    std::deque<QueuedEntry> kept;
    const auto read = for_each_queue_line(files.file, [&](std::optional<std::string_view> line) {
        ++total;
        if (!line) {
            return;
        }
        if (auto entry = parse_queue_line(*line)) {
            ++valid;
            kept.push_back(std::move(*entry));
            // Only the newest entries can survive the bound, so older ones need not be held.
            if (kept.size() > kQueueBound) {
                kept.pop_front();
            }
        }
    });
    if (!read) {
        return {};  // a missing or unreadable queue holds nothing to send
    }
    std::vector<QueuedEntry> entries(std::make_move_iterator(kept.begin()),
                                     std::make_move_iterator(kept.end()));
    if (valid != total || valid > kQueueBound) {
        const std::size_t removed = total - entries.size();
        if (removed > 0) {
            logging::log_line(
                fmt::format("Telemetrie: {} oude of ongeldige regels verwijderd", removed));
        }
        if (auto replaced = replace_queue_file(files.file, files.temp, entries); !replaced) {
            log_rewrite_failure(replaced.error());
        }
    }
    if (entries.size() > kBatchSize) {
        entries.resize(kBatchSize);
    }
    return entries;
}

// Under the queue lock: removes the batch's ids from the queue as it is now, so events added
// while the batch was on its way stay. False when the queue could not be read or rewritten.
bool remove_batch_locked(const QueueFiles& files, const std::vector<QueuedEntry>& batch) {
    std::unordered_set<std::string> ids;
    for (const QueuedEntry& entry : batch) {
        ids.insert(entry.id);
    }
    std::vector<QueuedEntry> remaining;
    const auto read = for_each_queue_line(files.file, [&](std::optional<std::string_view> line) {
        if (!line) {
            return;
        }
        if (auto entry = parse_queue_line(*line); entry && !ids.contains(entry->id)) {
            remaining.push_back(std::move(*entry));
        }
    });
    if (!read) {
        return false;
    }
    if (auto replaced = replace_queue_file(files.file, files.temp, remaining); !replaced) {
        log_rewrite_failure(replaced.error());
        return false;
    }
    return true;
}

std::string request_body(const std::vector<QueuedEntry>& batch) {
    nlohmann::json events = nlohmann::json::array();
    for (const QueuedEntry& entry : batch) {
        events.push_back(entry.event);
    }
    return nlohmann::json{{"events", std::move(events)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

enum class Outcome { Keep, Remove };

// Sends one batch and decides from the answer whether it leaves the queue.
Outcome send_batch(const DeliveryOptions& options, const std::vector<QueuedEntry>& batch) {
    const std::string body = request_body(batch);
    const net::HttpRequest request{
        .method = "POST",
        .url = options.endpoint,
        .headers = {{"Content-Type", "application/json"}},
        .body = {body},
        .timeout = options.timeout,
        .follow_redirects = true,
    };
    const auto response = net::perform(request);
    if (!response) {
        return Outcome::Keep;  // no answer at all: try again at the next flush
    }
    // The status decides; a body that broke off does not undo a delivery the status confirms.
    const long status = response->status;
    if (status >= 200 && status <= 299) {
        return Outcome::Remove;
    }
    // A redirect that could not be followed (no target, too many, or to plain http) is no
    // answer on the batch either.
    if (status == 429 || (status >= 300 && status <= 399) || (status >= 500 && status <= 599)) {
        return Outcome::Keep;
    }
    logging::log_line(fmt::format("Telemetrie geweigerd (HTTP {}), {} gebeurtenissen verwijderd",
                                  status, batch.size()));
    return Outcome::Remove;
}

void worker_loop(WakeReceiver receiver, WorkerOptions options) {
    for (;;) {
        if (const TelemetryContext* context = telemetry_context()) {
            flush_queue(DeliveryOptions{
                .queue_dir = config::data_dir(),
                .endpoint = context->base_url + std::string(kEventsPath),
                .timeout = options.timeout,
            });
        }
        if (receiver.wait_for(options.interval) == WakeReceiver::Wait::Closed) {
            return;
        }
        receiver.drain();
    }
}

}  // namespace

void flush_queue(const DeliveryOptions& options) {
    const QueueFiles files = queue_files(options.queue_dir);
    for (;;) {
        std::vector<QueuedEntry> batch;
        {
            std::lock_guard lock(queue_lock());
            batch = take_batch_locked(files);
        }
        if (batch.empty()) {
            return;
        }
        if (send_batch(options, batch) == Outcome::Keep) {
            return;
        }
        bool removed = false;
        {
            std::lock_guard lock(queue_lock());
            removed = remove_batch_locked(files, batch);
        }
        // The same batch would come round again at once; wait for the next flush instead of
        // sending it in a loop.
        if (!removed) {
            return;
        }
    }
}

void start_delivery_worker(WakeReceiver receiver, WorkerOptions options) {
    std::thread([receiver = std::move(receiver), options]() mutable {
        start_thread_as("telemetry");
        worker_loop(std::move(receiver), options);
    }).detach();
}

}  // namespace drukvink::telemetry
