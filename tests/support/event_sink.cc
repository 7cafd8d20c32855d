/*
 * Implements a loopback HTTP endpoint that records each request and answers it with a status the
 * test chooses, and a raw TCP server that writes fixed bytes back. EventSink's handler runs on the
 * LoopbackServer's thread. It records the request, runs any one-shot hook, then waits on the
 * shared mutex and condition variable until it may answer. A test calling answer(), stall() or
 * wait_for_requests() from its own thread coordinates with the handler through that one mutex.
 * ScriptedAnswerServer owns a polling accept thread that stops once the destructor sets stopping_.
 */
#include "support/event_sink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace drukvink::test_support {

// An event with no string "id" yields "" in its slot, so the result keeps one entry per event;
// events that are not an array (null when the body had none) give an empty list.
std::vector<std::string> SinkRequest::ids() const {
    std::vector<std::string> out;
    if (!events.is_array()) {
        return out;
    }
    for (const auto& event : events) {
        const auto id = event.find("id");
        out.push_back(id != event.end() && id->is_string() ? id->get<std::string>() : "");
    }
    return out;
}

EventSink::EventSink()
    : server_(std::make_unique<LoopbackServer>(
          [this](const SeenRequest& seen, net::IncomingRequest& request) {
              handle(seen, request);
          })) {}

// closing_ is set and waiters woken before the server is destroyed, so a handler parked on a
// stalled request returns and the server's thread can finish.
EventSink::~EventSink() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    server_.reset();
}

// Clearing stalled_ releases handlers already waiting as well as later ones.
void EventSink::answer(unsigned status) {
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        stalled_ = false;
    }
    changed_.notify_all();
}

void EventSink::answer_next(std::vector<unsigned> statuses) {
    std::lock_guard lock(mutex_);
    // Replaces, rather than extends, any scripted statuses not yet used.
    scripted_.assign(statuses.begin(), statuses.end());
}

void EventSink::stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void EventSink::during_next_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void EventSink::handle(const SeenRequest& seen, net::IncomingRequest& request) {
    SinkRequest recorded{.method = seen.method,
                         .target = seen.target,
                         .content_type = seen.header("Content-Type"),
                         .body = seen.body};
    // Parsed without exceptions: a body that is not JSON gives a discarded value, so events stays
    // null.
    const auto body = nlohmann::json::parse(seen.body, nullptr, false);
    if (body.is_object() && body.contains("events")) {
        recorded.events = body["events"];
    }
    std::function<void()> hook;
    std::optional<unsigned> scripted;
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        // The index is taken under the lock so the status can later be written to this request's
        // own entry, even after more requests arrive.
        index = requests_.size();
        requests_.push_back(recorded);
        // The hook is taken and cleared, so it runs for one request only, and it runs outside the
        // lock so it may call back into the sink.
        hook = std::exchange(hook_, nullptr);
        if (!scripted_.empty()) {
            scripted = scripted_.front();
            scripted_.pop_front();
        }
    }
    changed_.notify_all();
    if (hook) {
        hook();
    }
    unsigned status = 0;
    {
        std::unique_lock lock(mutex_);
        // A scripted status overrides a stall, and held is fixed here, so a stall() made while
        // this request waits does not hold it.
        const bool held = !scripted && stalled_;
        // Unheld requests pass at once; held ones wait for answer() to clear the stall or for the
        // destructor to set closing_.
        changed_.wait(lock, [&] { return !held || !stalled_ || closing_; });
        // A held request's client has given up by now; the answer reaches nobody.
        status = held ? 0 : scripted.value_or(status_);
        requests_[index].status = status;
    }
    changed_.notify_all();
    // Status 0 is what gets recorded, but 503 is what goes on the wire, e.g. for a held request
    // released by the destructor.
    request.respond(status == 0 ? 503 : status, {{"Content-Type", "application/json"}}, "{}");
}

std::vector<SinkRequest> EventSink::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Works on the copy from requests(), so the lock is not held while collecting; held requests
// (status 0) and non-2xx ones add nothing.
std::vector<std::string> EventSink::accepted_ids() const {
    std::vector<std::string> out;
    for (const SinkRequest& request : requests()) {
        if (request.status >= 200 && request.status <= 299) {
            for (auto& id : request.ids()) {
                out.push_back(std::move(id));
            }
        }
    }
    return out;
}

// Returns false when the timeout passes first; each notify in handle() re-checks the count.
bool EventSink::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScriptedAnswerServer::ScriptedAnswerServer(std::string answer) : answer_(std::move(answer)) {
    // The zeroed address has port 0, so bind lets the kernel pick a free port, which getsockname
    // then reports.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted answer server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        // The 50 ms poll timeout bounds how long the destructor waits for the loop to see
        // stopping_.
        while (!stopping_) {
            pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            ++connections_;
            // Read up to the end of the header, so the client is waiting for its answer.
            std::string received;
            char buffer[4096];
            while (received.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{.fd = client, .events = POLLIN, .revents = 0};
                // A client silent for 2 s still gets the answer, after whatever was read.
                if (::poll(&readable, 1, 2000) <= 0) {
                    break;
                }
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                received.append(buffer, static_cast<std::size_t>(n));
            }
            (void)::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // Take what the client still sends before closing, or the close resets the
            // connection and the client never sees the answer.
            for (;;) {
                pollfd readable{.fd = client, .events = POLLIN, .revents = 0};
                // Drains until the client closes, stays silent for 200 ms, or errors.
                if (::poll(&readable, 1, 200) <= 0 || ::read(client, buffer, sizeof buffer) <= 0) {
                    break;
                }
            }
            ::close(client);
        }
    });
}

// The thread is joined before the listener is closed, so it never polls a closed descriptor.
ScriptedAnswerServer::~ScriptedAnswerServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string ScriptedAnswerServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

}  // namespace drukvink::test_support
