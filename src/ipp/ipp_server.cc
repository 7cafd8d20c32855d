#include "ipp/ipp_server.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <expected>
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

constexpr std::size_t kReadChunk = 65536;
constexpr int kIpv4Workers = 4;
constexpr int kIpv6Workers = 2;
// Buffers from this size on get pages of their own, which go back to the system when freed.
constexpr int kOwnPagesFromBytes = 1024 * 1024;

// A body past the limit is still read to its end (and dropped), so the client gets a proper
// answer to its job instead of a broken connection it would retry; beyond this much it is cut
// off.
constexpr std::uint64_t kLargestBodyRead = std::uint64_t{1} << 30;

// A body larger than config::kMaxDocumentBytes, read to its end: its first
// config::kMaxDocumentBytes and its length.
struct OversizedBody {
    std::string kept;
    std::uint64_t length = 0;
};

// Reads the rest of a body without keeping it; answers how many bytes that was.
std::expected<std::uint64_t, net::BodyError> drop_rest_of_body(net::IncomingRequest& request) {
    std::array<char, kReadChunk> scratch;
    std::uint64_t dropped = 0;
    for (;;) {
        const auto read = request.read_body(scratch);
        if (!read) {
            return std::unexpected(read.error());
        }
        if (*read == 0) {
            return dropped;
        }
        dropped += *read;
    }
}

// Collects the whole body, never keeping more than config::kMaxDocumentBytes of it. Answers the
// HTTP status to give instead when the body cannot be had.
std::variant<std::string, OversizedBody, HttpStatus> read_whole_body(net::IncomingRequest& request,
                                                                     const IppServer& server) {
    request.limit_body(kLargestBodyRead);
    if (auto whole = request.take_body()) {
        return std::move(*whole);
    }
    const auto refuse = [&](const net::BodyError& error) -> HttpStatus {
        if (error.kind == net::BodyError::Kind::TooLarge) {
            return HttpStatus{413};
        }
        server.report_error(IppErrorKind::Request,
                            fmt::format("Body lezen mislukt: {}", error.message));
        return HttpStatus{400};
    };
    std::string body;
    if (const auto length = request.content_length()) {
        if (*length > kLargestBodyRead) {
            return HttpStatus{413};
        }
        // Room for one more chunk too: the last read, which finds the end, must not make the
        // string reallocate to twice a 25 MiB body.
        body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*length, config::kMaxDocumentBytes)) +
            kReadChunk);
    }
    while (body.size() <= config::kMaxDocumentBytes) {
        const std::size_t collected = body.size();
        body.resize(collected + kReadChunk);
        const auto read = request.read_body({body.data() + collected, kReadChunk});
        if (!read) {
            return refuse(read.error());
        }
        body.resize(collected + *read);
        if (*read == 0) {
            return body;
        }
    }
    const auto dropped = drop_rest_of_body(request);
    if (!dropped) {
        return refuse(dropped.error());
    }
    const std::uint64_t length = body.size() + *dropped;
    body.resize(config::kMaxDocumentBytes);
    return OversizedBody{.kept = std::move(body), .length = length};
}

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

// The bodies of the requests that will be read are read ahead on the I/O thread, so a client
// sending its document slowly cannot keep the few workers from everyone else. The bodies being
// read ahead at any one time hold at most one document's worth of memory; a body that finds it
// used up is read by its worker, as every body was before.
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

net::HttpServerLimits http_limits(std::vector<uid_t> peer_accounts,
                                  std::function<void(const std::string&)> on_refused) {
    return {
        .prefetch_body = [](const net::RequestHead& head) { return !refusal(head); },
        .prefetch_bytes = config::kMaxDocumentBytes,
        .prefetch_budget_bytes = config::kMaxDocumentBytes,
        .admit = peer_check(std::move(peer_accounts), std::move(on_refused)),
    };
}

void answer(net::IncomingRequest& request, const IppReply& reply) {
    if (const auto* status = std::get_if<HttpStatus>(&reply)) {
        request.respond(status->code, {}, {});
    } else {
        request.respond(200, {{"Content-Type", "application/ipp"}}, std::get<std::string>(reply));
    }
}

// One worker: takes requests from its listener until the listener stops.
void request_loop(net::HttpServer& http, std::shared_ptr<IppServer> server) {
    for (;;) {
        auto request = http.next_request();
        if (!request) {
            return;
        }
        if (const auto refused = refusal(request->head())) {
            answer(*request, *refused);
            continue;
        }
        auto body = read_whole_body(*request, *server);
        if (const auto* status = std::get_if<HttpStatus>(&body)) {
            answer(*request, *status);
        } else if (const auto* oversized = std::get_if<OversizedBody>(&body)) {
            answer(*request, handle_oversized_request(*server, oversized->kept, oversized->length));
        } else {
            answer(*request, handle_request(*server, std::get<std::string>(body)));
        }
    }
}

void start_workers(std::vector<std::thread>& workers, net::HttpServer& http,
                   const std::shared_ptr<IppServer>& server, int count, const char* family) {
    for (int i = 0; i < count; ++i) {
        workers.emplace_back([&http, server, name = fmt::format("ipp-{}-{}", family, i)] {
            start_thread_as(name.c_str());
            request_loop(http, server);
        });
    }
}

}  // namespace

IppServer::IppServer(std::string name, std::uint16_t listening_port, IppHooks server_hooks)
    : printer_name(std::move(name)),
      started(std::chrono::steady_clock::now()),
      hooks(std::move(server_hooks)),
      port(listening_port),
      printer_attributes(printer_name, config::printer_uri(port)) {}

void IppServer::report_error(IppErrorKind kind, const std::string& message) const {
    if (hooks.on_error) {
        hooks.on_error(kind, message);
    }
}

IppReply handle_request(IppServer& server, std::string_view body) {
    const auto request = parse_request(body);
    if (!request) {
        return HttpStatus{400};
    }
    if (server.hooks.on_request && !is_program_traffic(server, *request)) {
        server.hooks.on_request(request->operation_id, body.size());
    }
    return dispatch_operation(server, *request, config::printer_uri(server.port));
}

IppReply handle_oversized_request(IppServer& server, std::string_view kept, std::uint64_t length) {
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

std::unique_ptr<IppService> start_ipp_server(std::string printer_name, std::uint16_t port,
                                             IppHooks hooks, ServiceOptions options) {
    // A document passes through 25 MiB buffers (the body, the hand-off's copy) on several
    // threads. Left to the allocator's sliding threshold, such buffers land in per-thread arenas
    // after the first job and stay resident there, about two per worker, long after the jobs.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc sets it under the allocator's own lock
    ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
    auto io = net::HttpServer::make_io_thread();
    const boost::asio::ip::tcp::endpoint ipv4(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    const auto limits = http_limits(options.access.peer_accounts, hooks.on_refused_connection);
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
    auto state = std::make_shared<IppServer>(std::move(printer_name), service->ipv4_->port(),
                                             std::move(hooks));
    service->state_ = state;
    state->job_owner = std::move(options.access.job_owner);
    state->program_owner = std::move(options.access.program_owner);
    if (const auto& journal = options.journal) {
        state->jobs.resume(journal->previous, std::make_unique<JobJournal>(
                                                  journal->path, journal->previous.last_job_id));
    }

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
