#include "ipp/ipp_service.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "ipp/codec.h"
#include "ipp/operations.h"
#include "net/http_server.h"
#include "net/peer_owner.h"
#include "net/socket_address.h"
#include "util/thread_start.h"

namespace drukvink::ipp {
namespace {

constexpr int kIpv4Workers = 4;
constexpr int kIpv6Workers = 2;
// Buffers from this size on get pages of their own, which go back to the system when freed.
constexpr int kOwnPagesFromBytes = 1024 * 1024;

// A body past the limit is still read to its end (and dropped), so the client gets a proper
// answer to its job instead of a broken connection it would retry; beyond this much it is cut
// off.
constexpr std::uint64_t kLargestBodyRead = std::uint64_t{1} << 30;
constexpr std::uint64_t kBudgetHeadroom = 1024 * 1024;

// The answer a request gets before its body is looked at, if any.
std::optional<HttpStatus> refusal(const net::RequestHead& head) {
    if (head.method() != "POST") {
        return HttpStatus{405};
    }
    if (head.has_header("Origin")) {
        return HttpStatus{403};
    }
    return std::nullopt;
}

// The answer to a request whose body was read, by what became of the body.
IppReply reply_to_body(net::IncomingRequest& request, IppPrinter& server) {
    switch (request.body_outcome()) {
        case net::BodyOutcome::Complete:
            return handle_request(server, request.take_body());
        case net::BodyOutcome::Oversized:
            return handle_oversized_request(server, request.body(), request.body_length());
        case net::BodyOutcome::TooLarge:
            return HttpStatus{413};
        case net::BodyOutcome::Failed:
            server.report_error(IppErrorKind::Request,
                                fmt::format("Body lezen mislukt: {}", request.body_failure()));
            return HttpStatus{400};
        case net::BodyOutcome::NotRead:
            break;  // only the bodies of refused requests are not read
    }
    return HttpStatus{400};
}

// Admits a connection only from a process of one of the accounts; tells the hook of the others.
std::function<bool(int)> peer_check(std::vector<uid_t> accounts,
                                    std::function<void(const std::string&)> on_refused) {
    if (accounts.empty()) {
        return {};
    }
    return [accounts = std::move(accounts), on_refused = std::move(on_refused)](int socket) {
        const auto owner = net::loopback_peer_owner(socket);
        if (owner && std::find(accounts.begin(), accounts.end(), *owner) != accounts.end()) {
            return true;
        }
        if (on_refused) {
            on_refused(owner ? fmt::format("uid {}", *owner) : owner.error());
        }
        return false;
    };
}

void answer(net::IncomingRequest& request, const IppReply& reply) {
    if (const auto* status = std::get_if<HttpStatus>(&reply)) {
        request.respond(status->code, {}, {});
    } else {
        request.respond(200, {{"Content-Type", "application/ipp"}}, std::get<std::string>(reply));
    }
}

// The operations that only read what the service holds: answered on the I/O thread, as soon as
// their request is in. The operations of jobs may spool, hand off or ask the print system, and
// go to the workers.
bool only_reads(std::string_view body) {
    const auto operation = request_operation(body);
    if (!operation) {
        return false;
    }
    switch (*operation) {
        case operation::kGetPrinterAttributes:
        case operation::kGetJobAttributes:
        case operation::kGetJobs:
        case operation::kValidateJob:
            return true;
        default:
            return false;
    }
}

// The service's state, there once the listener has its port; until then every request goes to
// the workers, which are not started before it is.
using StateSlot = std::atomic<std::shared_ptr<IppPrinter>>;

// Answers a request of an operation that only reads on the I/O thread: for a status poll, a
// worker's wake-up and hand-back cost more than its answer. Only complete bodies come here; a
// refused request's body is left unread, and a worker answers it.
std::function<bool(net::IncomingRequest&)> answer_at_once(std::shared_ptr<StateSlot> slot) {
    return [slot = std::move(slot)](net::IncomingRequest& request) {
        const auto server = slot->load();
        if (!server || !only_reads(request.body())) {
            return false;
        }
        answer(request, handle_request(*server, request.take_body()));
        return true;
    };
}

net::HttpServerLimits http_limits(std::vector<uid_t> peer_accounts,
                                  std::function<void(const std::string&)> on_refused,
                                  std::shared_ptr<StateSlot> state) {
    // Bodies are read whole on the I/O thread, so a client sending its document slowly cannot
    // keep the few workers from everyone else. A chunked document reserves a whole document's
    // worth of the read budget; the headroom above that lets the small requests of status polls
    // through while one document is being read.
    // Filled in one by one: clang-analyzer loses the std::functions of a designated initializer
    // and reports them leaked.
    net::HttpServerLimits limits;
    limits.body_bytes = config::kMaxDocumentBytes;
    limits.drained_body_bytes = kLargestBodyRead;
    limits.read_budget_bytes = config::kMaxDocumentBytes + kBudgetHeadroom;
    limits.wants_body = [](const net::RequestHead& head) { return !refusal(head); };
    limits.admit = peer_check(std::move(peer_accounts), std::move(on_refused));
    limits.answer_at_once = answer_at_once(std::move(state));
    return limits;
}

// One worker: takes requests from its listener until the listener stops.
void request_loop(net::HttpServer& http, const std::shared_ptr<IppPrinter>& server) {
    for (;;) {
        auto request = http.next_request();
        if (!request) {
            return;
        }
        if (const auto refused = refusal(request->head())) {
            answer(*request, *refused);
            continue;
        }
        answer(*request, reply_to_body(*request, *server));
    }
}

void start_workers(std::vector<std::thread>& workers, net::HttpServer& http,
                   const std::shared_ptr<IppPrinter>& server, int count, const char* family) {
    for (int i = 0; i < count; ++i) {
        workers.emplace_back([&http, server, name = fmt::format("ipp-{}-{}", family, i)] {
            start_thread_as(name.c_str());
            request_loop(http, server);
        });
    }
}

}  // namespace

IppPrinter::IppPrinter(std::string name, std::uint16_t listening_port, IppHooks server_hooks)
    : printer_name(std::move(name)),
      started(std::chrono::steady_clock::now()),
      hooks(std::move(server_hooks)),
      port(listening_port),
      printer_attributes(printer_name, config::printer_uri(port)) {}

void IppPrinter::report_error(IppErrorKind kind, const std::string& message) const {
    if (hooks.on_error) {
        hooks.on_error(kind, message);
    }
}

IppReply handle_request(IppPrinter& server, std::string body) {
    const auto request = parse_request(body);
    if (!request) {
        return HttpStatus{400};
    }
    if (server.hooks.on_request && !is_program_traffic(server, *request)) {
        server.hooks.on_request(request->operation_id, body.size());
    }
    return dispatch_operation(server, *request, config::printer_uri(server.port), body);
}

IppReply handle_oversized_request(IppPrinter& server, std::string_view kept, std::uint64_t length) {
    const auto request = parse_request(kept);
    if (!request) {
        return HttpStatus{413};
    }
    if (server.hooks.on_request) {
        server.hooks.on_request(request->operation_id, length);
    }
    if (auto refused = refuse_oversized(server, *request, config::printer_uri(server.port))) {
        return std::move(*refused);
    }
    return HttpStatus{413};
}

IppService::~IppService() {
    if (ipv4_) ipv4_->stop();
    if (ipv6_) ipv6_->stop();
    for (auto& worker : workers_) {
        worker.join();
    }
}

std::unique_ptr<IppService> start_ipp_service(std::string printer_name, std::uint16_t port,
                                              IppHooks hooks, ServiceOptions options) {
    // A document passes through 25 MiB buffers (the body, the hand-off's copy) on several
    // threads. Left to the allocator's sliding threshold, such buffers land in per-thread arenas
    // after the first job and stay resident there, about two per worker, long after the jobs.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc sets it under the allocator's own lock
    ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
    auto io = net::HttpServer::make_io_thread();
    const boost::asio::ip::tcp::endpoint ipv4(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    auto state_slot = std::make_shared<StateSlot>();
    const auto limits =
        http_limits(options.access.peer_accounts, hooks.on_refused_connection, state_slot);
    auto ipv4_server = net::HttpServer::listen(ipv4, limits, io);
    if (!ipv4_server) {
        if (hooks.on_error) {
            hooks.on_error(IppErrorKind::Startup, fmt::format("Poort {} bezet of geblokkeerd: {}",
                                                              port, ipv4_server.error()));
        }
        return nullptr;
    }
    // A run that was killed left its spool directory, perhaps with a document in it.
    remove_stale_spool_directories();
    std::unique_ptr<IppService> service(new IppService());
    service->ipv4_ = std::move(*ipv4_server);
    // Port 0 asks for any free port; the printer's URI names the one it got.
    auto state = std::make_shared<IppPrinter>(std::move(printer_name), service->ipv4_->port(),
                                              std::move(hooks));
    service->state_ = state;
    state->job_owner = std::move(options.access.job_owner);
    state->program_owner = std::move(options.access.program_owner);
    if (const auto& journal = options.journal) {
        state->jobs.resume(journal->previous, std::make_unique<JobJournal>(
                                                  journal->path, journal->previous.last_job_id));
    }

    state_slot->store(state);
    if (state->hooks.on_listening) {
        state->hooks.on_listening(state->port);
    }
    start_workers(service->workers_, *service->ipv4_, state, kIpv4Workers, "v4");

    // IPv6 is a bonus: when the address cannot be had the service runs on IPv4 alone.
    if (const auto ipv6 = net::parse_socket_address(fmt::format("[::1]:{}", state->port))) {
        if (auto ipv6_server = net::HttpServer::listen(*ipv6, limits, io)) {
            service->ipv6_ = std::move(*ipv6_server);
            start_workers(service->workers_, *service->ipv6_, state, kIpv6Workers, "v6");
        }
    }
    return service;
}

}  // namespace drukvink::ipp
