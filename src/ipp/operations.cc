#include "ipp/operations.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace drukvink::ipp {
namespace {

using namespace operation;

// Answers with a job that is still under way; nothing is recorded.
std::string job_under_way(std::uint32_t request_id, std::uint32_t job_id,
                          std::string_view printer_uri, std::int32_t state) {
    return job_response(request_id, job_id, printer_uri, state, job_state_reason(state));
}

// Answers with a job that has ended, as it ended. A job that was not taken is answered with the
// status that makes the print system end it as failed.
std::string job_ended(std::uint32_t request_id, std::uint32_t job_id, std::string_view printer_uri,
                      std::int32_t state) {
    return job_response(
        request_id, job_id, printer_uri, state, job_state_reason(state),
        state == job_state::kAborted ? status::kJobNotTaken : status::kSuccessfulOk);
}

// Records the job's final state and answers with it.
std::string end_job(IppPrinter& server, std::uint32_t request_id, std::uint32_t job_id,
                    std::string_view printer_uri, std::int32_t state) {
    server.jobs.record_job_state(job_id, state);
    return job_ended(request_id, job_id, printer_uri, state);
}

// A document over the limit: the job ends aborted and the application is told.
std::string refuse_too_large(IppPrinter& server, std::uint32_t request_id, std::uint32_t job_id,
                             std::string_view printer_uri) {
    server.jobs.close_job(job_id);
    if (server.hooks.on_too_large) {
        server.hooks.on_too_large(job_id);
    }
    return end_job(server, request_id, job_id, printer_uri, job_state::kAborted);
}

// Whether the request gives a requesting-user-name other than the two names.
bool names_other_than(const IppRequest& request, std::string_view owner,
                      std::string_view also_taken) {
    for (const auto& attribute : request.attributes) {
        if (attribute.name == "requesting-user-name" &&
            attribute.value_tag == tag::kNameWithoutLanguage && attribute.value != owner &&
            (also_taken.empty() || attribute.value != also_taken)) {
            return true;
        }
    }
    return false;
}

std::string refuse_as_other_account(const IppPrinter& server, std::uint32_t request_id) {
    server.report_error(IppErrorKind::Refused, "Printopdracht van een ander account geweigerd");
    return status_response(request_id, status::kNotAuthorized);
}

// A job a print system relays for another account than the one the service is for: answered
// not-authorized, so the print system tells that account; nothing is spooled or handed off. The
// program's own name passes here; what it may send is checked once the document is whole.
std::optional<std::string> refuse_other_account(const IppPrinter& server,
                                                const IppRequest& request) {
    if (server.job_owner.empty() ||
        !names_other_than(request, server.job_owner, server.program_owner)) {
        return std::nullopt;
    }
    return refuse_as_other_account(server, request.request_id);
}

// A whole document sent under the program's own name that is not the program's own: someone
// borrowed the name, and the job is theirs.
bool borrows_program_name(const IppPrinter& server, const IppRequest& request,
                          std::string_view document) {
    return !server.program_owner.empty() && is_program_request(server, request) &&
           !(server.hooks.is_own_document && server.hooks.is_own_document(document));
}

std::string print_job(IppPrinter& server, const IppRequest& request, std::string_view uri,
                      std::string& body) {
    if (auto refused = refuse_other_account(server, request)) {
        return std::move(*refused);
    }
    if (!request.document || request.document->empty()) {
        return operation_response(request.request_id);
    }
    if (borrows_program_name(server, request, *request.document)) {
        return refuse_as_other_account(server, request.request_id);
    }
    return finish_job(server, request.request_id, server.jobs.take_job_id(), *request.document,
                      body, uri);
}

std::string create_job(IppPrinter& server, const IppRequest& request, std::string_view uri) {
    if (auto refused = refuse_other_account(server, request)) {
        return std::move(*refused);
    }
    const std::uint32_t job_id = server.jobs.take_job_id();
    server.jobs.open_job(job_id);
    return job_under_way(request.request_id, job_id, uri, job_state::kPending);
}

// False only for a "last-document" boolean that says more documents follow.
bool is_last_document(const IppRequest& request) {
    for (const auto& attribute : request.attributes) {
        if (attribute.name == "last-document" && attribute.value_tag == tag::kBoolean &&
            attribute.value.size() == 1) {
            return attribute.value[0] != 0;
        }
    }
    return true;
}

// The job a Send-Document is for: the one it names, or else the only one open.
std::optional<std::uint32_t> document_job(IppPrinter& server, const IppRequest& request) {
    if (auto job_id = find_job_id(request)) {
        return job_id;
    }
    // Clients that forget the id mean the one job they opened.
    return server.jobs.only_open_job();
}

std::string send_document(IppPrinter& server, const IppRequest& request, std::string_view uri) {
    if (auto refused = refuse_other_account(server, request)) {
        return std::move(*refused);
    }
    const auto job_id = document_job(server, request);
    if (!job_id) {
        return operation_response(request.request_id);
    }
    // A job that has ended (given up for idleness, cancelled, handed off) stays as it ended: a
    // late document neither opens it again nor changes its state.
    if (!server.jobs.is_open(*job_id)) {
        if (const auto ended = server.jobs.recorded_state(*job_id)) {
            return job_ended(request.request_id, *job_id, uri, *ended);
        }
    }
    if (request.document && !request.document->empty()) {
        switch (
            server.jobs.append_document(*job_id, *request.document, config::kMaxDocumentBytes)) {
            case JobTable::Append::Added:
                break;
            case JobTable::Append::TooLarge:
                return refuse_too_large(server, request.request_id, *job_id, uri);
            case JobTable::Append::NoRoom:
                server.report_error(
                    IppErrorKind::Busy,
                    fmt::format("Printopdracht {} geweigerd: de open printopdrachten houden samen "
                                "al {} bytes vast",
                                *job_id, JobTable::kOpenJobsBudget));
                return end_job(server, request.request_id, *job_id, uri, job_state::kAborted);
        }
    }
    if (!is_last_document(request)) {
        return job_under_way(request.request_id, *job_id, uri, job_state::kProcessing);
    }
    auto document = server.jobs.close_job(*job_id);
    if (document && !document->empty()) {
        if (borrows_program_name(server, request, *document)) {
            server.jobs.record_job_state(*job_id, job_state::kAborted);
            return refuse_as_other_account(server, request.request_id);
        }
        return finish_job(server, request.request_id, *job_id, *document, *document, uri);
    }
    return end_job(server, request.request_id, *job_id, uri, job_state::kCompleted);
}

std::string cancel_job(IppPrinter& server, const IppRequest& request) {
    if (const auto job_id = find_job_id(request)) {
        server.jobs.close_job(*job_id);
        server.jobs.record_job_state(*job_id, job_state::kCanceled);
    }
    return operation_response(request.request_id);
}

std::string get_job_attributes(IppPrinter& server, const IppRequest& request,
                               std::string_view uri) {
    const std::uint32_t job_id = find_job_id(request).value_or(0);
    const std::int32_t state =
        server.jobs.is_open(job_id)
            ? job_state::kProcessing
            : server.jobs.recorded_state(job_id).value_or(job_state::kCompleted);
    return job_under_way(request.request_id, job_id, uri, state);
}

std::string get_printer_attributes(const IppPrinter& server, const IppRequest& request) {
    const auto up_time = printer_up_time(server.started, std::chrono::steady_clock::now());
    return operation_response(request.request_id, server.printer_attributes.group(up_time));
}

}  // namespace

bool is_program_request(const IppPrinter& server, const IppRequest& request) {
    if (server.program_owner.empty()) {
        return false;
    }
    for (const auto& attribute : request.attributes) {
        if (attribute.name == "requesting-user-name" &&
            attribute.value_tag == tag::kNameWithoutLanguage) {
            return attribute.value == server.program_owner;
        }
    }
    return false;
}

bool is_program_traffic(const IppPrinter& server, const IppRequest& request) {
    if (is_program_request(server, request)) {
        return true;
    }
    const bool names_someone = std::ranges::any_of(request.attributes, [](const auto& attribute) {
        return attribute.name == "requesting-user-name";
    });
    return !names_someone && server.hooks.is_program_printing && server.hooks.is_program_printing();
}

std::optional<std::uint32_t> find_job_id(const IppRequest& request) {
    for (const auto& attribute : request.attributes) {
        if (attribute.name == "job-id" && attribute.value.size() == 4) {
            const auto* v = reinterpret_cast<const unsigned char*>(attribute.value.data());
            return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) |
                   (std::uint32_t{v[2]} << 8) | v[3];
        }
    }
    return std::nullopt;
}

std::string finish_job(IppPrinter& server, std::uint32_t request_id, std::uint32_t job_id,
                       std::string_view document, std::string& storage, std::string_view uri) {
    if (server.hooks.is_own_document && server.hooks.is_own_document(document)) {
        return end_job(server, request_id, job_id, uri, job_state::kCompleted);
    }
    // Asked before the spool lock is taken: the print system may be slow to answer, and the
    // next job's spooling must not wait for it.
    std::vector<int> sending =
        server.hooks.sending_jobs ? server.hooks.sending_jobs() : std::vector<int>{};
    auto spool_lock = server.spool.lock();
    JobResult outcome;
    std::optional<std::filesystem::path> spool_file;
    auto directory = server.spool.directory_locked();
    if (directory) {
        auto written = write_spool_file(*directory, job_id, document);
        if (written) {
            spool_file = *written;
        } else {
            directory = failure(written.error());
        }
    }
    std::string().swap(storage);
    if (!directory) {
        const std::string message =
            fmt::format("Printbestand schrijven mislukt: {}", directory.error());
        server.report_error(IppErrorKind::Spool, message);
        outcome = std::unexpected(JobFailure(message));
    } else if (server.hooks.on_job) {
        server.jobs.hand_off_started(job_id, std::move(sending));
        outcome = server.hooks.on_job(job_id, *spool_file);
    }
    if (spool_file) {
        ::unlink(spool_file->c_str());
    }
    if (!outcome && outcome.error().kind == JobFailure::Kind::Interrupted) {
        server.jobs.record_interrupted(job_id);
        return job_ended(request_id, job_id, uri, job_state::kAborted);
    }
    return end_job(server, request_id, job_id, uri,
                   outcome ? job_state::kCompleted : job_state::kAborted);
}

std::optional<std::string> refuse_oversized(IppPrinter& server, const IppRequest& request,
                                            std::string_view uri) {
    // Another account's job is refused as such, whatever its size: it is not this user's to be
    // told of.
    if (request.operation_id == kPrintJob || request.operation_id == kSendDocument) {
        if (auto refused = refuse_other_account(server, request)) {
            return refused;
        }
    }
    switch (request.operation_id) {
        case kPrintJob:
            return refuse_too_large(server, request.request_id, server.jobs.take_job_id(), uri);
        case kSendDocument:
            if (const auto job_id = document_job(server, request)) {
                return refuse_too_large(server, request.request_id, *job_id, uri);
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Ends the open jobs whose clients have gone quiet, so what they hold is freed.
void expire_idle_jobs(IppPrinter& server) {
    for (const std::uint32_t job_id : server.jobs.take_expired()) {
        server.jobs.record_job_state(job_id, job_state::kAborted);
        server.report_error(
            IppErrorKind::Expired,
            fmt::format("Printopdracht {} afgebroken: {} minuten geen document ontvangen", job_id,
                        JobTable::kIdleLimit.count()));
    }
}

std::string dispatch_operation(IppPrinter& server, const IppRequest& request, std::string_view uri,
                               std::string& body) {
    if (request.operation_id == kPrintJob || request.operation_id == kCreateJob ||
        request.operation_id == kSendDocument) {
        expire_idle_jobs(server);
    }
    switch (request.operation_id) {
        case kPrintJob:
            return print_job(server, request, uri, body);
        case kCreateJob:
            return create_job(server, request, uri);
        case kSendDocument:
            return send_document(server, request, uri);
        case kCancelJob:
            return cancel_job(server, request);
        case kGetJobAttributes:
            return get_job_attributes(server, request, uri);
        case kGetPrinterAttributes:
            return get_printer_attributes(server, request);
        case kValidateJob:
        case kGetJobs:  // no job is ever listed
        default:
            // Operations without a handler of their own get the operation attributes alone.
            return operation_response(request.request_id);
    }
}

}  // namespace drukvink::ipp
