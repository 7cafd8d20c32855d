#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "config/printer_identity.h"
#include "ipp/job_result.h"
#include "ipp/job_table.h"
#include "ipp/printer_attributes.h"
#include "ipp/spool.h"
#include "util/result.h"

namespace drukvink::net {
class HttpServer;
}

namespace drukvink::ipp {

enum class IppErrorKind : std::uint8_t {
    Startup,  // a listener cannot be created
    Request,  // a request body cannot be read
    Spool,    // a spool file cannot be written
    Busy,     // a job refused: the open jobs hold all the memory they may
    Expired,  // an open job ended: its client sent nothing for too long
    Refused,  // a job for another account than the one the service is for
};

// How the service reports to the application. Every hook may run on any worker thread, also
// on two at once.
struct IppHooks {
    std::function<void(std::uint16_t port)> on_listening;
    std::function<void(IppErrorKind kind, const std::string& message)> on_error;
    std::function<void(std::uint16_t operation_id, std::size_t body_length)> on_request;
    // Must have read the spool file completely before returning: it is deleted right after.
    std::function<JobResult(std::uint32_t job_id, const std::filesystem::path& spool_file)> on_job;
    // A document the program printed to its own queue (to keep it alive): answered completed
    // without being spooled, handed off or counted as a print under way.
    std::function<bool(std::string_view document)> is_own_document;
    // Whether a print of the program's own is under way: requests that name no user meanwhile
    // are its traffic and are not reported through on_request.
    std::function<bool()> is_program_printing;
    // The print system's ids of the jobs it is sending us right now; asked once a job's document
    // is whole, before it is spooled, so that a run cut off in the hand-off lets the next one
    // end just those.
    std::function<std::vector<int>()> sending_jobs;
    // A job whose document went past config::kMaxDocumentBytes; it has ended aborted, unspooled.
    std::function<void(std::uint32_t job_id)> on_too_large;
    // A connection closed unread because it came from another account's process; `who` is
    // "uid N", or why its owner could not be told. Runs on the I/O thread: keep it short.
    std::function<void(const std::string& who)> on_refused_connection;
};

// Whom the service serves. Empty lists and names serve everyone (tests, benchmarks).
struct ServiceAccess {
    // Connections are taken only from processes of these accounts, told by the kernel's socket
    // table; any other is closed before its request is read.
    std::vector<uid_t> peer_accounts;
    // Print-Job and Create-Job are taken only for this account: a print system relaying
    // another account's print names that account in requesting-user-name.
    std::string job_owner;
    // The name the program prints its own documents under (to keep a temporary queue alive), so
    // they are no job of the user's: jobs under it are taken, but only the program's own
    // document is accepted in them, and their requests are not reported through on_request.
    std::string program_owner;
};

// The printer the service is: its name, hooks, jobs, spool and attributes, shared by the I/O
// thread and every worker of both listeners.
struct IppPrinter {
    IppPrinter(std::string printer_name, std::uint16_t port, IppHooks hooks);

    std::string printer_name;
    std::chrono::steady_clock::time_point started;
    IppHooks hooks;
    JobTable jobs;
    SpoolDirectory spool;
    std::uint16_t port = 0;
    PrinterAttributes printer_attributes;  // encoded once for this name and port
    std::string job_owner;                 // see ServiceAccess
    std::string program_owner;             // see ServiceAccess

    void report_error(IppErrorKind kind, const std::string& message) const;
};

// What a request is answered with: an HTTP status without a body, or an IPP response.
struct HttpStatus {
    unsigned code;
    bool operator==(const HttpStatus&) const = default;
};
using IppReply = std::variant<HttpStatus, std::string>;

// Turns one complete request body into its answer: parse, report, dispatch. A job's document is
// let go of once it is spooled, which is why the body is handed over.
[[nodiscard]] IppReply handle_request(IppPrinter& server, std::string body);

// The answer to a request whose body of `length` bytes went past config::kMaxDocumentBytes, from
// its first bytes (`kept`): a job ends aborted (on_too_large is told); anything else is answered
// 413.
[[nodiscard]] IppReply handle_oversized_request(IppPrinter& server, std::string_view kept,
                                                std::uint64_t length);

// Where the service keeps its journal, and what the previous run left in it.
struct JournalFile {
    std::filesystem::path path;
    JobJournal::Previous previous;
};

struct ServiceOptions {
    // With a journal file the service keeps its jobs' progress there (see JobJournal) and
    // carries on from what the previous run left in it.
    std::optional<JournalFile> journal;
    ServiceAccess access;
};

// The running service: its listeners and their workers. Destroying it stops both listeners,
// lets the workers finish their current request and joins them.
class IppService {
public:
    ~IppService();
    IppService(const IppService&) = delete;
    IppService& operator=(const IppService&) = delete;

    [[nodiscard]] std::uint16_t port() const { return state_->port; }
    [[nodiscard]] bool listening_on_ipv6() const { return ipv6_ != nullptr; }

private:
    friend std::unique_ptr<IppService> start_ipp_service(std::string printer_name,
                                                         std::uint16_t port, IppHooks hooks,
                                                         ServiceOptions options);
    IppService() = default;

    std::shared_ptr<IppPrinter> state_;
    std::unique_ptr<net::HttpServer> ipv4_;
    std::unique_ptr<net::HttpServer> ipv6_;
    std::vector<std::thread> workers_;
};

// Starts the service on 127.0.0.1 (four workers) and [::1] (two workers) at the port; port 0
// picks a free one (tests). Success is reported through on_listening; a port that cannot be
// opened through on_error, and then nothing runs and the answer is null. A missing IPv6
// listener is not reported.
std::unique_ptr<IppService> start_ipp_service(std::string printer_name, std::uint16_t port,
                                              IppHooks hooks, ServiceOptions options = {});

}  // namespace drukvink::ipp
