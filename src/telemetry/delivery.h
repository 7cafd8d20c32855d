#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "telemetry/wake.h"

namespace drukvink::telemetry {

// Appended to the web app's base URL to name the events endpoint.
inline constexpr std::string_view kEventsPath = "/api/drukvink/events";

// The queue keeps at most this many events; older ones are dropped first.
inline constexpr std::size_t kQueueBound = 1000;

// Events per request.
inline constexpr std::size_t kBatchSize = 50;

inline constexpr std::chrono::milliseconds kDeliveryTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kFlushInterval = std::chrono::seconds(900);

// Where one flush reads the queue and sends its batches.
struct DeliveryOptions {
    std::filesystem::path queue_dir;
    std::string endpoint;
    // Covers each whole request.
    std::chrono::milliseconds timeout = kDeliveryTimeout;
};

// Sends the queued events, oldest first and a batch at a time, until the queue is empty or a
// batch cannot be delivered. Keeps the queue within its bound and drops invalid lines first.
// Removes exactly the events the web app accepted or refused for good; everything else stays
// queued for the next flush. Never fails towards the caller.
void flush_queue(const DeliveryOptions& options);

struct WorkerOptions {
    std::chrono::milliseconds timeout = kDeliveryTimeout;
    // The longest time between two flushes when nothing wakes the worker.
    std::chrono::milliseconds interval = kFlushInterval;
};

// Starts the delivery worker thread, which lives for the rest of the process. Once the
// telemetry context is set it flushes to the context's base URL at start, after every wake
// message and at least once per interval; it ends when every sender of the channel is gone.
void start_delivery_worker(WakeReceiver receiver, WorkerOptions options = {});

}  // namespace drukvink::telemetry
