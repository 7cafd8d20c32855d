#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

typedef struct _http_s http_t;

namespace drukvink::registration {

// IPP job states as the print system reports them.
namespace cups_job_state {
inline constexpr int kPending = 3;
inline constexpr int kHeld = 4;
inline constexpr int kProcessing = 5;
inline constexpr int kStopped = 6;
}  // namespace cups_job_state

struct CupsJob {
    int id = 0;
    int state = 0;
};

// A connection to the print system's scheduler: the one CUPS_SERVER (or the system's client
// configuration) names, by default its local socket. Every exchange has a deadline, so a
// scheduler that stops answering holds no caller for long.
class CupsConnection {
public:
    [[nodiscard]] static Result<CupsConnection> open(std::chrono::milliseconds deadline);

    // The jobs of the queue that have not ended yet (pending, held, processing, stopped).
    [[nodiscard]] Result<std::vector<CupsJob>> active_jobs(const std::string& queue);

    // Cancels one job; the failure is the scheduler's own text.
    [[nodiscard]] Result<void> cancel_job(const std::string& queue, int job_id);

private:
    struct Close {
        void operator()(http_t* http) const;
    };
    CupsConnection(std::string server, std::unique_ptr<http_t, Close> http)
        : server_(std::move(server)), http_(std::move(http)) {}
    [[nodiscard]] std::string last_error() const;

    std::string server_;
    std::unique_ptr<http_t, Close> http_;
};

}  // namespace drukvink::registration
