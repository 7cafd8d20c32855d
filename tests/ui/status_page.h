#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace drukvink::test_support {

// Something the page or the engine did not do in time, or a script that threw.
class PageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The status page in a real WebKitGTK web view, in an off-screen window on the current display.
// The page is served from the compiled-in assets by the desktop shell's own "app" URI scheme,
// with the application's content security policy. In place of the application, a fake
// script bridge records every command the page invokes and lets the test answer each call and
// send events. Methods throw PageError when the page does not answer within the time-out.
class StatusPage {
public:
    static constexpr int kWidth = 480;
    static constexpr int kInitialHeight = 440;
    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(10);

    StatusPage();
    ~StatusPage();
    StatusPage(const StatusPage&) = delete;
    StatusPage& operator=(const StatusPage&) = delete;

    // Loads the page and waits until it has asked for its status and reported its height.
    void load();

    // Evaluates a JavaScript expression in the page and returns its value as JSON (undefined
    // becomes null).
    nlohmann::json eval(std::string_view expression);

    // Evaluates the expression again and again until it is true; false after the time-out.
    [[nodiscard]] bool wait_until(std::string_view condition,
                                  std::chrono::milliseconds timeout = kTimeout);

    // Every command invoked so far, oldest first: [{"command": "...", "args": {...}}, ...].
    nlohmann::json calls();
    // The arguments of every invocation of one command, oldest first.
    nlohmann::json calls_of(std::string_view command);
    // Index (into calls()) of the latest invocation of a command; throws when there is none.
    std::size_t last_call_of(std::string_view command);

    // Settles the promise of the call with that index.
    void resolve(std::size_t call, const nlohmann::json& result);
    void reject(std::size_t call, std::string_view error_text);

    // Delivers an application event to the page's listeners.
    void emit(std::string_view event, const nlohmann::json& payload);

    // Clicks an element by id, as a user's click does (disabled buttons ignore it).
    void click(std::string_view element_id);

    // Gives the web view a new height and waits until the page's viewport has it.
    void resize(int height);

    // Writes what the view shows to a PNG file.
    void save_snapshot(const std::filesystem::path& png);

private:
    void pump_until(bool& flag, std::chrono::milliseconds timeout, std::string_view what);

    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool load_finished_ = false;
    std::string load_error_;
};

}  // namespace drukvink::test_support
