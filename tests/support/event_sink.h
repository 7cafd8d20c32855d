#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"

namespace drukvink::test_support {

// One request the sink received, as it arrived.
struct SinkRequest {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    // The "events" array of the body; null when the body is not such an object.
    nlohmann::json events;
    // The status answered; 0 when the request was held until the client gave up.
    unsigned status = 0;

    // The "id" of each event, in order.
    [[nodiscard]] std::vector<std::string> ids() const;
};

// The web app's events endpoint on a loopback port: records every batch and answers with the
// status it is told, or holds requests unanswered (a hanging server).
class EventSink {
public:
    EventSink();
    ~EventSink();
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // "http://127.0.0.1:<port>", the base URL to hand to the program.
    [[nodiscard]] std::string base_url() const { return server_->url(); }

    // Answers every later request (and any that is being held) with this status.
    void answer(unsigned status);
    // Answers the next requests with these statuses, one each, before answer()'s status again.
    void answer_next(std::vector<unsigned> statuses);
    // Holds every later request without an answer until answer() is called or the sink goes.
    void stall();
    // Runs `hook` on the sink's thread for the next request, after recording it and before
    // answering it, while the client waits.
    void during_next_request(std::function<void()> hook);

    [[nodiscard]] std::vector<SinkRequest> requests() const;
    // Ids of the events in every batch that was answered with a 2xx status, in order.
    [[nodiscard]] std::vector<std::string> accepted_ids() const;
    // Waits until at least `count` requests have been recorded.
    [[nodiscard]] bool wait_for_requests(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void handle(const SeenRequest& seen, net::IncomingRequest& request);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    unsigned status_ = 200;
    bool stalled_ = false;
    bool closing_ = false;
    std::deque<unsigned> scripted_;
    std::function<void()> hook_;
    std::vector<SinkRequest> requests_;
    // Last, so it stops (and its thread lets go of this object) before the rest goes.
    std::unique_ptr<LoopbackServer> server_;
};

// A TCP listener on 127.0.0.1 that reads each request's header and then writes the same bytes
// back whatever was asked, and closes: for answers that are not HTTP, or are broken HTTP.
class ScriptedAnswerServer {
public:
    explicit ScriptedAnswerServer(std::string answer);
    ~ScriptedAnswerServer();
    ScriptedAnswerServer(const ScriptedAnswerServer&) = delete;
    ScriptedAnswerServer& operator=(const ScriptedAnswerServer&) = delete;

    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::size_t connections() const { return connections_.load(); }

private:
    std::string answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

}  // namespace drukvink::test_support
