// Load and overload driver for the IPP service, used by the bench/load_*.sh scripts. It speaks
// plain HTTP/1.1 over its own sockets so that it can hold connections open, dribble bytes and
// count every answer, which wrk cannot.
//
//   ipp_load gpa PORT PID CLIENTS REQUESTS [--fresh]
//       CLIENTS threads each send REQUESTS Get-Printer-Attributes (keep-alive, or a fresh
//       connection per request) and check every answer; the resident memory of PID is sampled
//       every 1,000 requests.
//   ipp_load probe PORT SECONDS [--fresh]
//       One client sends Get-Printer-Attributes one after the other for SECONDS; latencies.
//   ipp_load hold PORT IDLE SLOW SECONDS [--slow-body | --no-read]
//       Opens IDLE silent connections and SLOW connections that send a Get-Printer-Attributes
//       request one byte per second (its header, or with --slow-body only its body; with
//       --no-read they send 3,000 at once instead and never read an answer), prints "holding"
//       once all are open, keeps them for SECONDS and says which the server closed.
//   ipp_load open-jobs PORT PID JOBS BYTES
//       JOBS clients each open a job (Create-Job) and send BYTES of it with last-document
//       false, then leave it open; counts the jobs kept (5) and refused, and reports the
//       resident memory of PID before, at its peak and after.
//   ipp_load print PORT PID CLIENTS BYTES [--limits]
//       CLIENTS send a Print-Job with a BYTES-byte PDF at the same moment; with --limits two
//       more send a body of exactly the largest size the service takes and one byte more. The
//       peak resident memory of PID above its size before the jobs is reported.
//
// Output: "name value" lines for the scripts, then one summary line.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "ipp/codec.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used only by run_print with --limits, which sends one body of exactly this many bytes and one of
// a byte more.
constexpr std::size_t kMaxBody = 26'214'400;  // the service's request limit

// --- IPP requests ---

std::string be16(unsigned value) {
    // Two bytes, high byte first, from the low 16 bits of value; for example 0x1234 becomes
    // "\x12\x34" and anything above 0xFFFF loses its upper bits.
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// Four bytes in network order, built from two big-endian halves; for example 0x01020304 becomes 01
// 02 03 04, the form check_gpa compares the echoed request id against.
std::string be32(std::uint32_t value) {
    return be16(value >> 16) + be16(value & 0xFFFF);
}

// One IPP attribute as a value tag byte, a two-byte name length, the name, a two-byte value length
// and the value; both lengths are cut to 16 bits by be16.
std::string attribute(std::uint8_t tag, std::string_view name, std::string_view value) {
    return std::string(1, static_cast<char>(tag)) + be16(name.size()) + std::string(name) +
           be16(value.size()) + std::string(value);
}

// The fixed start of every request: version 2.0, the operation code, the request id, then the
// operation-attributes group (tag 0x01) with charset, natural language and printer-uri. Callers
// append further attributes and the 0x03 end tag themselves.
std::string ipp_head(std::uint16_t operation, std::uint32_t request_id, std::uint16_t port) {
    // The length is given explicitly because the second byte is NUL and would otherwise end the
    // string after one byte.
    std::string body("\x02\x00", 2);
    body += be16(operation);
    body += be32(request_id);
    body += '\x01';
    body += attribute(0x47, "attributes-charset", "utf-8");
    body += attribute(0x48, "attributes-natural-language", "en");
    body += attribute(0x45, "printer-uri", fmt::format("ipp://127.0.0.1:{}/ipp/print", port));
    return body;
}

// A complete IPP body: head, requested-attributes "all", and the 0x03 end tag, with no document
// data after it.
std::string get_printer_attributes(std::uint32_t request_id, std::uint16_t port) {
    return ipp_head(drukvink::ipp::operation::kGetPrinterAttributes, request_id, port) +
           attribute(0x44, "requested-attributes", "all") + "\x03";
}

// Ends with the 0x03 end tag, so whatever the caller appends after it is the job's document data.
std::string print_job_head(std::uint32_t request_id, std::uint16_t port) {
    return ipp_head(drukvink::ipp::operation::kPrintJob, request_id, port) +
           attribute(0x42, "requesting-user-name", "bench") +
           attribute(0x49, "document-format", "application/pdf") + "\x03";
}

// A PDF header followed by printable noise: enough for the document check, incompressible.
std::string pdf_document(std::size_t size) {
    // The header alone is 11 bytes; with the 7-byte "\n%%EOF\n" trailer the smallest complete
    // document is 18 bytes.
    std::string pdf = "%PDF-1.7\n% ";
    // A fixed seed, so every run and every client gets byte-for-byte the same document for a given
    // size.
    std::mt19937 random(12345);
    pdf.reserve(size);
    // Stops once exactly 7 bytes remain, leaving room for the trailer; each noise byte is in the
    // printable range 33 to 122.
    while (pdf.size() + 7 < size) {
        pdf.push_back(static_cast<char>(33 + random() % 90));
    }
    pdf += "\n%%EOF\n";
    // Never pads in practice: for size 18 or more the loop already made the string exactly size
    // long, and below 18 this cuts the header and trailer short.
    pdf.resize(size, '\n');
    return pdf;
}

// No Connection header is sent, so under HTTP/1.1 the connection stays open unless the server
// answers with Connection: close.
std::string http_post(std::uint16_t port, std::string_view body) {
    return fmt::format(
               "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/ipp\r\n"
               "Content-Length: {}\r\n\r\n",
               port, body.size()) +
           std::string(body);
}

// The value of the first attribute with this name in an IPP response, if it is 4 octets long.
std::optional<std::int32_t> integer_attribute(std::string_view response, std::string_view name) {
    // Starts past the 8-byte fixed part (version, status code, request id) and walks attributes
    // until the 0x03 end tag or the end of the data.
    std::size_t at = 8;
    while (at < response.size()) {
        const auto tag = static_cast<std::uint8_t>(response[at++]);
        if (tag == 0x03) break;
        // Group delimiter tags below 0x10 are a single byte with no name or value, so the walk
        // moves straight on to the next tag.
        if (tag < 0x10) continue;
        if (at + 2 > response.size()) break;
        const std::size_t name_length = (static_cast<std::uint8_t>(response[at]) << 8) |
                                        static_cast<std::uint8_t>(response[at + 1]);
        at += 2;
        // substr clamps a name that runs past the end; the bounds check that follows then ends the
        // walk.
        const std::string_view item_name = response.substr(at, name_length);
        at += name_length;
        if (at + 2 > response.size()) break;
        const std::size_t value_length = (static_cast<std::uint8_t>(response[at]) << 8) |
                                         static_cast<std::uint8_t>(response[at + 1]);
        at += 2;
        // Only a 4-octet value under the wanted name counts, and only if all 4 bytes are present;
        // a same-named attribute with another length is skipped.
        if (item_name == name && value_length == 4 && at + 4 <= response.size()) {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i) {
                // Big-endian assembly: bytes 00 00 01 02 give 258.
                value = (value << 8) | static_cast<std::uint8_t>(response[at + i]);
            }
            // Values of 0x80000000 and above come back negative.
            return static_cast<std::int32_t>(value);
        }
        // Skips a non-matching value; a length past the end pushes at beyond size and the loop
        // ends.
        at += value_length;
    }
    return std::nullopt;
}

// --- sockets ---

class Socket {
public:
    // An empty Socket holds -1; valid() is false and destruction does nothing.
    Socket() = default;
    // Takes ownership of fd, which is closed when this object is reset, reassigned or destroyed.
    explicit Socket(int fd) : fd_(fd) {}
    // The moved-from object is left at -1, so exactly one owner closes the descriptor; with a move
    // constructor declared, copying is not available.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far before taking the other's; the self-check keeps
    // self-assignment from closing its own descriptor.
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Socket() { reset(); }
    // Safe to call repeatedly; the second call finds -1 and does nothing.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Returns an invalid Socket when either socket() or connect() fails; on connect failure the
// half-made socket is closed by its destructor on return.
Socket connect_loopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return Socket();
    }
    // TCP_NODELAY so small requests go out at once instead of waiting on Nagle's algorithm, which
    // would distort the latencies.
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

// status stays 0 if no head was parsed; closes is set when the head carries "connection: close",
// telling callers to drop the connection after this answer.
struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    bool closes = false;
};

// Sends the request and reads one answer, writing and reading side by side so that an early
// answer (413 before the body) is still seen. None on time-out or a broken connection; `why`
// says which.
std::optional<HttpAnswer> exchange(const Socket& socket, std::string_view request,
                                   Clock::time_point deadline, std::string* why) {
    // Bytes read so far; anything beyond head plus Content-Length, such as a pipelined second
    // answer, is dropped with it on return.
    std::string received;
    std::size_t sent = 0;
    std::optional<std::size_t> head_end;
    std::optional<std::size_t> length;
    HttpAnswer answer;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is recomputed every round, so the whole exchange is bounded by
        // deadline; under 1 ms left truncates to 0 and counts as a time-out.
        if (left <= 0ms) {
            *why = "time-out";
            return std::nullopt;
        }
        pollfd poll_fd{.fd = socket.get(), .events = POLLIN, .revents = 0};
        // Write readiness is only asked for while request bytes remain, so a fully sent request
        // leaves poll waiting on reads alone.
        if (sent < request.size()) poll_fd.events |= POLLOUT;
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            *why = std::strerror(errno);
            return std::nullopt;
        }
        if ((poll_fd.revents & POLLOUT) != 0) {
            // Non-blocking send of whatever fits; partial sends advance sent and the rest goes on
            // later rounds.
            const ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The server may have answered and closed; what it said is still readable.
                sent = request.size();
            }
        }
        // A wake-up for writing only needs no read; the loop goes round to send more or wait
        // again.
        if ((poll_fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // No data after all: poll again rather than treating it as a failure.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A zero-byte read means the server closed before the whole answer arrived.
        if (n <= 0) {
            *why = n == 0 ? "closed by the server" : std::strerror(errno);
            return std::nullopt;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        // The head is parsed once, on the first read that contains the blank line; later reads
        // only add body bytes.
        if (!head_end) {
            const auto end = received.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head_end = end + 4;
            const std::string head = received.substr(0, end);
            // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 413 ..." gives 413.
            answer.status = static_cast<unsigned>(std::atoi(head.c_str() + 9));
            std::string lower = head;
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            // Searching with the leading CRLF matches the field only at the start of a header
            // line, and the lowercase copy makes the match case-insensitive.
            const auto field = lower.find("\r\ncontent-length:");
            if (field == std::string::npos) {
                *why = "answer without Content-Length";
                return std::nullopt;
            }
            // 17 is the length of "\r\ncontent-length:"; strtoull skips the space after the colon
            // and reads from the original head at the same offset.
            length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
            answer.closes = lower.find("\r\nconnection: close") != std::string::npos;
        }
        // Checked after every read, including the one that completed the head, so a short answer
        // arriving in one piece returns at once.
        if (received.size() >= *head_end + *length) {
            answer.body = received.substr(*head_end, *length);
            return answer;
        }
    }
}

// Checks a Get-Printer-Attributes answer; empty when it is sound.
std::string check_gpa(const HttpAnswer& answer, std::uint32_t request_id) {
    // Sound means HTTP 200, at least the 8-byte IPP header, status-code 0 in bytes 2 and 3, and
    // bytes 4 to 7 equal to the sent id, for example 00 00 00 05 for id 5.
    if (answer.status != 200) return fmt::format("HTTP {}", answer.status);
    if (answer.body.size() < 8) return "short IPP answer";
    const std::string_view body = answer.body;
    if (body.substr(2, 2) != std::string_view("\0\0", 2)) return "IPP status not successful-ok";
    if (body.substr(4, 4) != be32(request_id)) return "request id not echoed";
    return {};
}

// --- process memory ---

struct Memory {
    // Both in kB as listed in /proc; they stay 0 when the file cannot be read, for instance after
    // the process has exited.
    long rss_kb = 0;
    long hwm_kb = 0;
};

Memory memory_of(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    Memory memory;
    std::string line;
    while (std::getline(status, line)) {
        // atol skips the spaces after the field name and stops at " kB".
        if (line.starts_with("VmRSS:")) memory.rss_kb = std::atol(line.c_str() + 6);
        if (line.starts_with("VmHWM:")) memory.hwm_kb = std::atol(line.c_str() + 6);
    }
    return memory;
}

void reset_peak(pid_t pid) {
    // Writing 5 to clear_refs resets the process's peak resident size (VmHWM) to its current size,
    // so a later VmHWM reading covers only what follows.
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

// --- statistics ---

long percentile(std::vector<long>& values, double fraction) {
    // index is floor(fraction × (n − 1)); with 101 values, 0.99 picks index 99. nth_element
    // reorders values in place, which leaves later calls correct.
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

void print_latencies(std::vector<long>& micros) {
    std::printf("p50_us %ld\np90_us %ld\np99_us %ld\n", percentile(micros, 0.50),
                percentile(micros, 0.90), percentile(micros, 0.99));
    std::printf("max_us %ld\n", micros.empty() ? 0 : *std::ranges::max_element(micros));
}

// Raises the soft descriptor limit to the hard limit so hundreds of connections can be held; if
// this fails the run carries on with the old limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// --- gpa ---

int run_gpa(std::uint16_t port, pid_t pid, int clients, int requests, bool fresh) {
    // done counts every attempt, failed ones too, so the rate and the memory marks include errors.
    std::atomic<long> done{0};
    std::atomic<long> errors{0};
    std::mutex report_mutex;
    std::vector<std::vector<long>> latencies(static_cast<std::size_t>(clients));
    int reported = 0;
    // Every error is counted, but only the first 10 are printed, so a flood of failures does not
    // bury the output.
    const auto report = [&](std::string_view why) {
        std::lock_guard lock(report_mutex);
        if (++reported <= 10) std::fprintf(stderr, "error: %.*s\n", int(why.size()), why.data());
    };

    std::atomic<bool> finished{false};
    // Written only by the sampler thread and read only after it is joined.
    std::vector<std::pair<long, long>> samples;  // (requests answered, RSS in kB)
    // Checks every millisecond and takes one sample per 1,000-request mark crossed; if done has
    // jumped to 2,350, it samples once and sets the next mark to 3,000, skipping any mark passed
    // in between.
    std::thread sampler([&] {
        long next_mark = 1000;
        while (!finished) {
            if (done >= next_mark) {
                samples.emplace_back(done.load(), memory_of(pid).rss_kb);
                next_mark = (done / 1000 + 1) * 1000;
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            auto& mine = latencies[static_cast<std::size_t>(client)];
            mine.reserve(static_cast<std::size_t>(requests));
            Socket socket;
            for (int i = 0; i < requests; ++i) {
                // Unique across all clients: with 100 requests each, client 2's first request gets
                // id 201.
                const auto request_id = static_cast<std::uint32_t>(client * requests + i + 1);
                const std::string request =
                    http_post(port, get_printer_attributes(request_id, port));
                // Taken before any reconnect, so the time to open a connection is part of the
                // latency.
                const auto sent_at = Clock::now();
                if (!socket.valid()) socket = connect_loopback(port);
                std::string why = "connect failed";
                std::optional<HttpAnswer> answer;
                if (socket.valid()) answer = exchange(socket, request, sent_at + 10s, &why);
                if (answer) why = check_gpa(*answer, request_id);
                // After any failure the connection is dropped so a late answer cannot be read as
                // the reply to the next request.
                if (!why.empty()) {
                    ++errors;
                    report(why);
                    socket.reset();
                } else {
                    mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                       Clock::now() - sent_at)
                                       .count());
                    if (fresh || answer->closes) socket.reset();
                }
                ++done;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Measured when the last client finishes, before the sampler is stopped.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    finished = true;
    sampler.join();
    const long rss_end = memory_of(pid).rss_kb;

    // Zero means no sample yet; with fewer than 10,000 requests these stay 0 except rss_max, which
    // still takes rss_end.
    long rss_10k = 0;
    long rss_max = 0;
    long rss_min = 0;
    for (const auto& [count, rss] : samples) {
        if (count < 10'000) continue;
        if (rss_10k == 0) rss_10k = rss;
        rss_max = std::max(rss_max, rss);
        rss_min = rss_min == 0 ? rss : std::min(rss_min, rss);
    }
    rss_max = std::max(rss_max, rss_end);
    std::vector<long> all;
    for (auto& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());

    std::printf("requests %ld\nerrors %ld\nseconds %.2f\nrate %.0f\n", done.load(), errors.load(),
                seconds, static_cast<double>(done.load()) / seconds);
    print_latencies(all);
    std::printf("rss_kb_at_10000 %ld\nrss_kb_at_end %ld\nrss_kb_min_after_10000 %ld\n", rss_10k,
                rss_end, rss_min);
    std::printf("rss_kb_max_after_10000 %ld\n", rss_max);
    // The first sample at or after each multiple of 10,000 requests.
    std::printf("rss_series_kb");
    // next_mark is derived from the sample's own count, so a sample at 23,400 moves the mark to
    // 30,000.
    long next_mark = 10'000;
    for (const auto& [count, rss] : samples) {
        if (count < next_mark) continue;
        std::printf(" %ld", rss);
        next_mark = (count / 10'000 + 1) * 10'000;
    }
    // The reading taken after the run ends the series, whatever marks were reached.
    std::printf(" %ld\n", rss_end);
    return 0;
}

// --- probe ---

int run_probe(std::uint16_t port, double seconds, bool fresh) {
    // One connection at a time and one request at a time, so each latency is free of other
    // clients' load; failed requests add no latency and are not in the printed count.
    std::vector<long> micros;
    long errors = 0;
    Socket socket;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::uint32_t request_id = 0;
    while (Clock::now() < until) {
        ++request_id;
        const std::string request = http_post(port, get_printer_attributes(request_id, port));
        const auto sent_at = Clock::now();
        if (!socket.valid()) socket = connect_loopback(port);
        std::string why = "connect failed";
        std::optional<HttpAnswer> answer;
        if (socket.valid()) answer = exchange(socket, request, sent_at + 5s, &why);
        if (answer) why = check_gpa(*answer, request_id);
        if (!why.empty()) {
            ++errors;
            // Only the first 5 errors are shown; all are counted.
            if (errors <= 5) std::fprintf(stderr, "probe error: %s\n", why.c_str());
            socket.reset();
            continue;
        }
        micros.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at).count());
        if (fresh || answer->closes) socket.reset();
    }
    std::printf("requests %zu\nerrors %ld\n", micros.size(), errors);
    print_latencies(micros);
    return 0;
}

// --- hold ---

struct Held {
    Socket socket;
    std::string to_send;  // the slow connections' remaining bytes
    bool slow = false;
    // Set false for the --no-read connections, which are then skipped by the close check.
    bool reads = true;                   // false for the clients that never read an answer
    std::optional<double> closed_after;  // seconds after "holding", when the server let go
};

// Connections are classified by index: the first idle indices are silent and the rest slow, even
// when some connects failed and were skipped.
int run_hold(std::uint16_t port, int idle, int slow, double seconds, bool slow_body, bool no_read) {
    raise_descriptor_limit();
    std::vector<Held> held;
    int connect_failures = 0;
    for (int i = 0; i < idle + slow; ++i) {
        Held connection;
        connection.socket = connect_loopback(port);
        if (!connection.socket.valid()) {
            ++connect_failures;
            continue;
        }
        connection.slow = i >= idle;
        // Sends as much of 3,000 pipelined requests as the socket takes within 2 seconds, retrying
        // every 5 ms when it is full, then never reads.
        if (connection.slow && no_read) {
            // Small receive room, so the answers back up into the server at once.
            const int small = 4096;
            ::setsockopt(connection.socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            std::string pipelined;
            for (std::uint32_t r = 1; r <= 3000; ++r) {
                pipelined += http_post(port, get_printer_attributes(r, port));
            }
            std::size_t sent = 0;
            const auto until = Clock::now() + 2s;
            while (sent < pipelined.size() && Clock::now() < until) {
                const ssize_t n = ::send(connection.socket.get(), pipelined.data() + sent,
                                         pipelined.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else {
                    std::this_thread::sleep_for(5ms);
                }
            }
            connection.reads = false;
        } else if (connection.slow) {
            // The request id is the connection's index, which is at least idle.
            const std::string body = get_printer_attributes(static_cast<std::uint32_t>(i), port);
            const std::string request = http_post(port, body);
            if (slow_body) {
                // The header goes at once, so the request reaches a worker; the body dribbles.
                const std::string head = request.substr(0, request.size() - body.size());
                (void)::send(connection.socket.get(), head.data(), head.size(), MSG_NOSIGNAL);
                connection.to_send = body;
            } else {
                // Without --slow-body the whole request, header included, goes one byte per
                // second.
                connection.to_send = request;
            }
        }
        held.push_back(std::move(connection));
    }
    // Printed only after every connection is open, so the script can start its measurements then.
    std::printf("holding idle=%d slow=%d failed=%d\n", idle, slow, connect_failures);
    std::fflush(stdout);

    const auto started = Clock::now();
    auto next_tick = started;
    while (Clock::now() < started + std::chrono::duration<double>(seconds)) {
        const bool tick = Clock::now() >= next_tick;
        // Adding 1 s instead of resetting to now keeps one tick per second on average; a loop that
        // falls behind catches up one tick per 50 ms pass.
        if (tick) next_tick += 1s;
        const double now = std::chrono::duration<double>(Clock::now() - started).count();
        for (auto& connection : held) {
            if (connection.closed_after) continue;
            // One byte per slow connection per tick; if the send fails because the socket is full,
            // that byte is tried again on the next tick.
            if (tick && connection.slow && !connection.to_send.empty()) {
                if (::send(connection.socket.get(), connection.to_send.data(), 1,
                           MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    connection.to_send.erase(0, 1);
                }
            }
            if (!connection.reads) {
                continue;  // never looks at its socket: the server closing it goes unseen
            }
            char byte = 0;
            // Peeking detects end-of-file or an error without consuming; a zero-byte result or a
            // hard error counts as the server having closed.
            const ssize_t n = ::recv(connection.socket.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                // Once set, the connection is skipped on later passes.
                connection.closed_after = now;
            } else if (n > 0) {
                // Readable data is an answer; draining it keeps the receive buffer from filling,
                // and it is not checked.
                char sink[4096];
                (void)::recv(connection.socket.get(), sink, sizeof sink, MSG_DONTWAIT);
            }
        }
        std::this_thread::sleep_for(50ms);
    }

    // Idle connections are reported first, then slow ones; first and last stay -1 when none were
    // closed.
    for (const bool slow_ones : {false, true}) {
        const char* kind = slow_ones ? "slow" : "idle";
        int opened = 0;
        int closed = 0;
        double first = -1;
        double last = -1;
        for (const auto& connection : held) {
            if (connection.slow != slow_ones) continue;
            ++opened;
            if (connection.closed_after) {
                ++closed;
                first = first < 0 ? *connection.closed_after
                                  : std::min(first, *connection.closed_after);
                last = std::max(last, *connection.closed_after);
            }
        }
        std::printf("%s_opened %d\n%s_closed_by_server %d\n%s_first_close_s %.1f\n", kind, opened,
                    kind, closed, kind, first);
        std::printf("%s_last_close_s %.1f\n", kind, last);
    }
    std::printf("connect_failures %d\n", connect_failures);
    return 0;
}

// --- print ---

struct PrintClient {
    // The whole IPP body size, the head included, not just the document.
    std::size_t body_bytes = 0;
    unsigned expected_status = 200;
    // 9 is the IPP job-state completed; the one-over client expects 8 instead.
    std::int32_t expected_state = 9;  // of the job, in an IPP answer
    unsigned status = 0;
    std::optional<std::int32_t> job_state;
    double seconds = 0;
    std::string error;
};

// --- open jobs ---

int run_open_jobs(std::uint16_t port, pid_t pid, int jobs, std::size_t bytes) {
    // Runs the jobs one after another on one thread.
    raise_descriptor_limit();
    const std::string document = pdf_document(bytes);
    const Memory before = memory_of(pid);
    // Before the jobs, so the hwm printed at the end is the peak during this run only.
    reset_peak(pid);
    int kept = 0;
    int refused = 0;
    int failed = 0;
    // Connections whose Create-Job failed are dropped at continue; all others stay open until the
    // function returns.
    std::vector<Socket> open;  // each job's connection stays, as an abandoning client's would
    for (int i = 0; i < jobs; ++i) {
        Socket socket = connect_loopback(port);
        std::string why;
        const auto created =
            socket.valid()
                ? exchange(socket,
                           http_post(port, ipp_head(drukvink::ipp::operation::kCreateJob, 1, port) +
                                               attribute(0x42, "requesting-user-name", "bench") +
                                               "\x03"),
                           Clock::now() + 30s, &why)
                : std::nullopt;
        // No job id, whether from a failed connect, a failed exchange or an answer without a
        // 4-octet job-id, counts as failed.
        const auto job_id = created ? integer_attribute(created->body, "job-id") : std::nullopt;
        if (!job_id) {
            ++failed;
            continue;
        }
        // The id as a 4-byte big-endian integer value; job id 258 gives 00 00 01 02.
        std::string id(4, '\0');
        for (int b = 0; b < 4; ++b)
            id[b] = static_cast<char>((*job_id >> (24 - 8 * b)) & 0xFF);
        // The last-document boolean is a single zero byte, meaning false, and the document follows
        // the end tag in the same request.
        const std::string send = ipp_head(drukvink::ipp::operation::kSendDocument, 2, port) +
                                 attribute(0x21, "job-id", id) +
                                 attribute(0x22, "last-document", std::string(1, '\0')) + "\x03" +
                                 document;
        const auto answer = exchange(socket, http_post(port, send), Clock::now() + 60s, &why);
        const auto state = answer ? integer_attribute(answer->body, "job-state") : std::nullopt;
        // Only states 5 and 8 are classified; any other state or no answer counts as failed.
        if (state == 5) {
            ++kept;
        } else if (state == 8) {
            ++refused;
        } else {
            ++failed;
        }
        open.push_back(std::move(socket));
    }
    // hwm_kb here is the peak since reset_peak, since this is the only later read.
    const Memory after = memory_of(pid);
    std::printf("jobs %d\nkept %d\nrefused %d\nfailed %d\n", jobs, kept, refused, failed);
    std::printf("rss_kb_before %ld\nhwm_kb %ld\nrss_kb_after %ld\n", before.rss_kb, after.hwm_kb,
                after.rss_kb);
    return 0;
}

int run_print(std::uint16_t port, pid_t pid, int clients, std::size_t bytes, bool limits) {
    // Its size stands for every client's head, since be32 encodes each request id in a fixed 4
    // bytes and the other fields are the same.
    const std::string head = print_job_head(1, port);
    std::vector<PrintClient> jobs(static_cast<std::size_t>(clients));
    for (auto& job : jobs)
        job.body_bytes = head.size() + bytes;
    if (limits) {
        // With --limits, two clients are added after the CLIENTS ones and are numbered last in the
        // report.
        jobs.push_back({.body_bytes = kMaxBody, .expected_status = 200});
        // One byte over is read to its end and its job ended aborted.
        jobs.push_back({.body_bytes = kMaxBody + 1, .expected_status = 200, .expected_state = 8});
    }
    std::size_t largest = 0;
    for (const auto& job : jobs)
        largest = std::max(largest, job.body_bytes);
    // One shared request per size; each client sends its own prefix of the largest.
    const std::string document = pdf_document(largest - head.size());

    // Cleared before before is read, so hwm_kb − rss_kb_before measures the rise during the jobs.
    reset_peak(pid);
    const Memory before = memory_of(pid);
    // Every thread builds its request first and waits here, so all connect and send together
    // instead of being staggered by request building.
    std::barrier start(static_cast<std::ptrdiff_t>(jobs.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            auto& job = jobs[i];
            const std::string body = print_job_head(static_cast<std::uint32_t>(i + 1), port) +
                                     document.substr(0, job.body_bytes - head.size());
            const std::string request = http_post(port, body);
            start.arrive_and_wait();
            const auto sent_at = Clock::now();
            // Each client opens its own connection at the moment the barrier releases it.
            const Socket socket = connect_loopback(port);
            std::optional<HttpAnswer> answer;
            if (socket.valid()) {
                // exchange writes its failure reason straight into job.error.
                answer = exchange(socket, request, sent_at + 300s, &job.error);
            } else {
                job.error = "connect failed";
            }
            // Recorded even for failures, so time-outs show up at about 300 seconds.
            job.seconds = std::chrono::duration<double>(Clock::now() - sent_at).count();
            if (answer) {
                job.status = answer->status;
                job.job_state = integer_attribute(answer->body, "job-state");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const Memory after = memory_of(pid);

    int wrong = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto& job = jobs[i];
        // Answered as expected: the status, and for an IPP answer the job's final state.
        const bool as_expected =
            job.status == job.expected_status &&
            (job.expected_status != 200 || job.job_state.value_or(0) == job.expected_state);
        if (!as_expected) ++wrong;
        // Status 0 in the line means no answer was received.
        std::printf("client %zu body %zu status %u job-state %d seconds %.2f %s%s\n", i + 1,
                    job.body_bytes, job.status, job.job_state.value_or(0), job.seconds,
                    as_expected ? "ok" : "UNEXPECTED", job.error.empty() ? "" : job.error.c_str());
    }
    std::printf("jobs %zu\nunexpected %d\n", jobs.size(), wrong);
    std::printf("rss_kb_before %ld\nhwm_kb %ld\npeak_above_before_kb %ld\nrss_kb_after %ld\n",
                before.rss_kb, after.hwm_kb, after.hwm_kb - before.rss_kb, after.rss_kb);
    return 0;
}

// Exit code 2 for a bad command line.
int usage() {
    std::fputs(
        "usage: ipp_load gpa PORT PID CLIENTS REQUESTS [--fresh]\n"
        "       ipp_load probe PORT SECONDS [--fresh]\n"
        "       ipp_load hold PORT IDLE SLOW SECONDS [--slow-body | --no-read]\n"
        "       ipp_load open-jobs PORT PID JOBS BYTES\n"
        "       ipp_load print PORT PID CLIENTS BYTES [--limits]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // args omits the program name, so args[0] is the command and args[1] the port.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() < 3) return usage();
    // atof, so a non-numeric argument reads as 0; counts and PIDs go through double before their
    // casts.
    const auto number = [&](std::size_t i) { return std::atof(std::string(args[i]).c_str()); };
    // Searches every argument, positional ones included, so a flag is recognised wherever it
    // stands.
    const auto flag = [&](std::string_view name) {
        return std::ranges::find(args, name) != args.end();
    };
    // Every command takes the port second; a value above 65535 does not fit the cast and should
    // not be given.
    const auto port = static_cast<std::uint16_t>(number(1));
    if (args[0] == "gpa" && args.size() >= 5) {
        return run_gpa(port, static_cast<pid_t>(number(2)), static_cast<int>(number(3)),
                       static_cast<int>(number(4)), flag("--fresh"));
    }
    // probe needs only three arguments, which the check at the top already guarantees.
    if (args[0] == "probe") return run_probe(port, number(2), flag("--fresh"));
    if (args[0] == "hold" && args.size() >= 5) {
        return run_hold(port, static_cast<int>(number(2)), static_cast<int>(number(3)), number(4),
                        flag("--slow-body"), flag("--no-read"));
    }
    if (args[0] == "open-jobs" && args.size() >= 5) {
        return run_open_jobs(port, static_cast<pid_t>(number(2)), static_cast<int>(number(3)),
                             static_cast<std::size_t>(number(4)));
    }
    if (args[0] == "print" && args.size() >= 5) {
        return run_print(port, static_cast<pid_t>(number(2)), static_cast<int>(number(3)),
                         static_cast<std::size_t>(number(4)), flag("--limits"));
    }
    // An unknown command, or a known one with too few arguments, lands here.
    return usage();
}
