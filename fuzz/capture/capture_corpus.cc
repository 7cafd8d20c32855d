// Records what real IPP clients send to the service, to seed the fuzz corpora:
//
//   capture_corpus OUT_DIR
//
// A private CUPS scheduler sets up a driverless queue and prints through it, and ipptool runs
// its conformance files; both reach the service through a recording relay on 127.0.0.1. Into
// OUT_DIR/<target>/ go: every request as raw HTTP bytes (http_request), every IPP body
// (parse_request, handle_request), each client run's bodies in order as request sequences
// (handle_request) and every spooled document (document_check).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <netinet/in.h>

#include "fuzz_support.h"
#include "ipp/ipp_service.h"
#include "support/private_cupsd.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "util/file_io.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using drukvink::UniqueFd;

constexpr const char* kSample = DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf";
constexpr const char* kStatusQuery =
    DRUKVINK_TEST_SOURCE_DIR "/ipp/data/get-printer-attributes.test";
// A sequence longer than this is cut in pieces; the fuzzer's inputs stay small.
constexpr std::size_t kMaxSequence = 8;

// One complete client request as the relay saw it. write_corpora groups these by the pair (phase,
// connection) and by phase alone.
struct Message {
    // Read from Recording::phase() once, when the relay thread for the connection starts. A
    // connection keeps the phase it opened under even if set_phase runs while it is still open.
    std::string phase;
    int connection;
    std::string raw;   // the request as sent, header and framing included
    std::string body;  // the decoded body
};

// Everything recorded, in the order the requests were completed.
class Recording {
public:
    // run_cups and run_ipptool call this before each step. New connections pick up the phase when
    // they start, and documents pick it up at the moment they are added.
    void set_phase(std::string phase) {
        std::lock_guard lock(mutex_);
        phase_ = std::move(phase);
    }
    std::string phase() {
        std::lock_guard lock(mutex_);
        return phase_;
    }
    // Called from several relay threads at once, one per connection, so every access goes through
    // mutex_.
    void add(Message message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Tags the document with the current phase, not its connection's phase. This is called from
    // the service's on_job hook, which never sees a connection id.
    void add_document(std::string document) {
        std::lock_guard lock(mutex_);
        documents_.push_back({phase_, std::move(document)});
    }
    // Returns a copy, so write_corpora can walk the messages without holding the lock.
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::pair<std::string, std::string>> documents() {
        std::lock_guard lock(mutex_);
        return documents_;
    }

private:
    std::mutex mutex_;
    std::string phase_ = "start";
    std::vector<Message> messages_;
    std::vector<std::pair<std::string, std::string>> documents_;
};

// Cuts the client's side of one connection into requests as its bytes arrive.
class RequestSplitter {
public:
    // One splitter per relayed connection. It keeps a reference to the Recording, which must
    // outlive it.
    RequestSplitter(Recording& recording, std::string phase, int connection)
        : recording_(recording), phase_(std::move(phase)), connection_(connection) {}

    // Takes every complete request now buffered. Once broken_ is set, bytes still pile up in
    // pending_, but nothing more is recorded for this connection.
    void feed(std::string_view bytes) {
        pending_.append(bytes);
        while (!broken_ && take_one()) {
        }
    }

private:
    // Returns true when one request was recorded and removed from pending_. Returns false when
    // more bytes are needed or the bytes could not be parsed.
    bool take_one() {
        if (!parser_) {
            parser_.emplace();
            // With eager parsing, one put can run from the header into the body. The unlimited
            // body size lets large spooled documents through, while the header stays capped at 64
            // KiB.
            parser_->eager(true);
            parser_->header_limit(64 * 1024);
            parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
            // used_ is how far into pending_ the current parser has read. It carries over between
            // feeds because pending_ is not trimmed until the request is complete.
            used_ = 0;
        }
        while (used_ < pending_.size() && !parser_->is_done()) {
            beast::error_code ec;
            const auto n = parser_->put(
                boost::asio::buffer(pending_.data() + used_, pending_.size() - used_), ec);
            used_ += n;
            // need_more with nothing taken means the parser cannot move on with the bytes it has,
            // so it waits for the next feed. If some bytes were taken, it tries again.
            if (ec == http::error::need_more) {
                if (n == 0) return false;
                continue;
            }
            if (ec) {
                (void)std::fprintf(stderr, "connection %d: unreadable request: %s\n", connection_,
                                   ec.message().c_str());
                broken_ = true;
                return false;
            }
        }
        if (!parser_->is_done()) return false;
        // raw is exactly the bytes this request used. Bytes of a pipelined next request stay
        // behind: for example, 300 bytes buffered with 220 used gives a 220-byte raw, and the
        // other 80 bytes start the next request.
        recording_.add({phase_, connection_, pending_.substr(0, used_), parser_->get().body()});
        pending_.erase(0, used_);
        parser_.reset();
        return true;
    }

    Recording& recording_;
    std::string phase_;
    int connection_;
    std::string pending_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::size_t used_ = 0;
    bool broken_ = false;
};

// Gives back an invalid UniqueFd when the connect fails; relay then treats the server side as
// already closed.
UniqueFd connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A relay on 127.0.0.1 that passes every connection on to the service and records what the
// client sends.
class RecordingRelay {
public:
    // The bind leaves the port at zero so the kernel picks one, and getsockname reads it back. The
    // acceptor thread starts only after port_ is set.
    RecordingRelay(std::uint16_t upstream, Recording& recording)
        : upstream_(upstream), recording_(recording) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        drukvink::fuzz::require(
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(listener_.get(), 64) == 0 &&
                ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "the relay listens on loopback");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // stopping_ is set before the shutdown, so the failing accept4 ends the loop instead of
    // retrying. Open client sockets are then shut down to wake each relay's poll before the joins.
    ~RecordingRelay() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& relay : relays_)
            relay.join();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    // id goes up on every pass, failed accepts included. Ids stay unique but can skip numbers.
    void accept_loop() {
        for (int id = 1;; ++id) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            // The raw descriptor is kept in open_ so the destructor can shut it down while the
            // relay thread still owns it.
            open_.insert(client.get());
            relays_.emplace_back(
                [this, id, fd = std::make_shared<UniqueFd>(std::move(client))] { relay(*fd, id); });
        }
    }

    // Copies bytes both ways and records only the client's side. When one side reaches end of
    // stream, only writing toward the other side is shut down, so a reply can still flow back.
    void relay(const UniqueFd& client, int id) {
        const UniqueFd server = connect_loopback(upstream_);
        RequestSplitter splitter(recording_, recording_.phase(), id);
        bool client_open = true;
        // If the upstream connect failed, the client's bytes are still split and recorded; the
        // write to the invalid server descriptor is ignored.
        bool server_open = server.valid();
        char buffer[65536];
        while (client_open || server_open) {
            pollfd fds[2] = {{client.get(), static_cast<short>(client_open ? POLLIN : 0), 0},
                             {server.get(), static_cast<short>(server_open ? POLLIN : 0), 0}};
            // Sixty seconds without traffic, or a poll error, ends the relay even if both sides
            // are still open.
            if (::poll(fds, 2, 60000) <= 0) break;
            if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const auto n = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    client_open = false;
                    ::shutdown(server.get(), SHUT_WR);
                } else {
                    splitter.feed({buffer, static_cast<std::size_t>(n)});
                    (void)drukvink::write_all(server.get(), {buffer, static_cast<std::size_t>(n)});
                }
            }
            if (server_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const auto n = ::recv(server.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    server_open = false;
                    ::shutdown(client.get(), SHUT_WR);
                } else {
                    (void)drukvink::write_all(client.get(), {buffer, static_cast<std::size_t>(n)});
                }
            }
        }
        std::lock_guard lock(mutex_);
        // Removed before the thread ends, so the destructor never shuts down a descriptor number
        // that has since been closed.
        open_.erase(client.get());
    }

    std::uint16_t upstream_;
    Recording& recording_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> relays_;
};

// Reads the operation id from bytes 2 and 3 of the IPP body, big-endian, after the two version
// bytes. For example, a body starting 02 00 00 0B gives 0x000B, "get-printer-attributes", and
// 0x0010 gives "op-0010". The result is used only in file names.
std::string operation_name(std::string_view body) {
    static const std::map<unsigned, std::string> names = {
        {0x02, "print-job"},          {0x03, "print-uri"},     {0x04, "validate-job"},
        {0x05, "create-job"},         {0x06, "send-document"}, {0x08, "cancel-job"},
        {0x09, "get-job-attributes"}, {0x0A, "get-jobs"},      {0x0B, "get-printer-attributes"},
        {0x3C, "identify-printer"}};
    if (body.size() < 4) return "short";
    const unsigned id =
        (static_cast<std::uint8_t>(body[2]) << 8) | static_cast<std::uint8_t>(body[3]);
    const auto known = names.find(id);
    return known != names.end() ? known->second : fmt::format("op-{:04x}", id);
}

// Writes each distinct content once, under the first name it came with.
class CorpusWriter {
public:
    // Creates the target directory and any missing parents.
    explicit CorpusWriter(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

    // Deduplicates by the whole content. The same bytes seen in a later phase are dropped, and
    // seen_ keeps every content in memory.
    void add(const std::string& name, const std::string& content) {
        if (!seen_.insert(content).second) return;
        drukvink::testing::Sandbox::write_file(dir_ / name, content);
    }

private:
    fs::path dir_;
    std::set<std::string> seen_;
};

// Polls until `done` holds or the time is up.
template <typename Probe>
bool eventually(Probe done, std::chrono::seconds limit) {
    // The deadline is checked only between 200 ms sleeps, so a failure can come up to one sleep
    // plus one probe late.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Adds a queue pointing at the relay with the "everywhere" model, so the lpadmin exchange is
// recorded under cups-lpadmin. After each lp run it waits up to 60 s for the on_job counter to
// rise, and then up to 60 s for lpstat to list no jobs. Both results are only printed.
void run_cups(drukvink::testing::PrivateCupsd& cupsd, Recording& recording,
              std::uint16_t relay_port, const std::atomic<int>& jobs) {
    constexpr const char* kQueue = "tronkveld-capture";
    const auto uri = fmt::format("ipp://127.0.0.1:{}/ipp/print", relay_port);
    recording.set_phase("cups-lpadmin");
    const auto added = cupsd.run("lpadmin", {"-p", kQueue, "-E", "-v", uri, "-m", "everywhere"});
    std::printf("lpadmin: %d %s\n", added.exit_code, added.output.c_str());

    // The second print adds copies, duplex, media, print quality and a non-ASCII title.
    const std::vector<std::pair<std::string, std::vector<std::string>>> prints = {
        {"cups-lp", {"-d", kQueue, kSample}},
        {"cups-lp-options",
         {"-d", kQueue, "-n", "2", "-o", "sides=two-sided-long-edge", "-o",
          "media=na_letter_8.5x11in", "-o", "print-quality=5", "-t", "Kopie \xc3\xa9\xc3\xa9n",
          kSample}},
    };
    for (const auto& [phase, arguments] : prints) {
        recording.set_phase(phase);
        const int before = jobs.load();
        const auto printed = cupsd.run("lp", arguments);
        std::printf("%s: %d %s", phase.c_str(), printed.exit_code, printed.output.c_str());
        const bool handed_off = eventually([&] { return jobs.load() > before; }, 60s);
        const bool finished = eventually(
            [&] {
                return cupsd.run("lpstat", {"-o", kQueue}).output.empty();
            },
            60s);
        std::printf("  handed off: %d, queue empty: %d\n", handed_off, finished);
        // The backend polls the job for a few seconds after it is done.
        std::this_thread::sleep_for(3s);
    }
}

// -I keeps ipptool going past failed tests, and -T sets its timeout; exit codes are only printed.
// Phase names come from the file stem: "ipp-2.0.test" gives "ipptool-ipp-2.0".
void run_ipptool(Recording& recording, std::uint16_t relay_port) {
    const auto uri = fmt::format("ipp://127.0.0.1:{}/ipp/print", relay_port);
    const std::vector<std::string> files = {
        kStatusQuery,
        "ipp-1.1.test",
        "ipp-2.0.test",
        "create-job.test",
        "print-job-media-col.test",
        "identify-printer.test",
        "cancel-current-job.test",
    };
    for (const auto& file : files) {
        recording.set_phase("ipptool-" + fs::path(file).stem().string());
        const auto run = drukvink::testing::run_command(
            {"ipptool", "-I", "-T", "10", "-f", kSample, "-t", uri, file});
        std::printf("ipptool %s: exit %d\n", file.c_str(), run.exit_code);
    }
}

void write_corpora(const fs::path& out, Recording& recording) {
    CorpusWriter http_corpus(out / "http_request");
    CorpusWriter parse_corpus(out / "parse_request");
    CorpusWriter handle_corpus(out / "handle_request");
    CorpusWriter document_corpus(out / "document_check");

    const auto messages = recording.messages();
    std::map<std::string, std::vector<const Message*>> by_phase;
    std::map<std::pair<std::string, int>, std::string> by_connection;
    std::map<std::pair<std::string, int>, int> count_by_connection;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        // For example, the fifth request, recorded under cups-lp, gives "cups-lp-004-print-job".
        // Each body goes into both the parse and handle corpora.
        const auto name =
            fmt::format("{}-{:03}-{}", message.phase, i, operation_name(message.body));
        http_corpus.add(name, message.raw);
        parse_corpus.add(name, message.body);
        handle_corpus.add(name, message.body);
        // These pointers point into `messages`, the local copy, which lives until the function
        // returns.
        by_phase[message.phase].push_back(&message);
        const auto key = std::make_pair(message.phase, message.connection);
        // The first requests of a keep-alive connection, as one stream.
        if (++count_by_connection[key] <= 3) by_connection[key] += message.raw;
    }
    for (const auto& [key, stream] : by_connection) {
        if (count_by_connection[key] > 1) {
            http_corpus.add(fmt::format("{}-connection-{}", key.first, key.second), stream);
        }
    }
    for (const auto& [phase, bodies] : by_phase) {
        // Cuts each phase into chunks of kMaxSequence bodies. For example, 19 bodies give chunks
        // starting at 0, 8 and 16, holding 8, 8 and 3 bodies.
        for (std::size_t first = 0; first < bodies.size(); first += kMaxSequence) {
            std::string sequence;
            for (std::size_t i = first; i < std::min(bodies.size(), first + kMaxSequence); ++i) {
                if (i != first) sequence += drukvink::fuzz::kRequestSeparator;
                sequence += bodies[i]->body;
            }
            handle_corpus.add(fmt::format("{}-sequence-{:03}", phase, first), sequence);
        }
    }
    // Counts across all phases, so document names stay distinct.
    int n = 0;
    for (const auto& [phase, document] : recording.documents()) {
        document_corpus.add(fmt::format("{}-document-{}", phase, ++n), document);
    }
    std::printf("%zu requests recorded\n", messages.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    drukvink::testing::Sandbox sandbox;
    // Points TMPDIR into the sandbox, so child processes that honour it put their temporary files
    // there.
    drukvink::testing::ScopedEnv tmpdir("TMPDIR", sandbox.path().string());
    Recording recording;
    std::atomic<int> jobs{0};

    drukvink::ipp::IppHooks hooks;
    // A spooled file that cannot be read is reported back to the service as the job's failure.
    // jobs is raised only after the document is stored, so run_cups never counts a job whose
    // document is still missing.
    hooks.on_job = [&](std::uint32_t, const fs::path& file) -> drukvink::Result<void> {
        auto content = drukvink::read_file(file);
        if (!content) return drukvink::failure(content.error());
        recording.add_document(std::move(*content));
        ++jobs;
        return {};
    };
    // Port 0 lets the service take any free port; the relay forwards to service->port().
    auto service = drukvink::ipp::start_ipp_service("tronkveld", 0, std::move(hooks));
    if (!service) {
        (void)std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    {
        // The scopes set the order: the private cupsd is gone before ipptool runs, and the relay's
        // destructor joins every relay thread before write_corpora reads the recording.
        RecordingRelay relay(service->port(), recording);
        {
            auto cupsd = drukvink::testing::PrivateCupsd::start();
            if (!cupsd) {
                (void)std::fprintf(stderr, "no private cupsd: %s\n", cupsd.error().c_str());
                return 1;
            }
            run_cups(**cupsd, recording, relay.port(), jobs);
        }
        run_ipptool(recording, relay.port());
    }
    write_corpora(argv[1], recording);
    return 0;
}
