#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk/desktop_session.h"
#include "gtk/spawned_process.h"

namespace drukvink::test_support {
namespace {

using nlohmann::json;

constexpr const char* kTitle = "tronkveld Drukvink";

// The GTK shell with a stand-in application (shell_driver.cc) on a private desktop. The driver
// reports every call the shell makes into the application as a JSON line; the test reads
// those, sends the driver requests, and looks at the desktop from outside.
class GtkShellTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_EQ(session_.start(), ""); }

    void start_driver(const std::vector<std::string>& arguments = {},
                      const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv = {DRUKVINK_SHELL_DRIVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_EQ(driver_.start({.argv = argv,
                                 .environment = session_.environment(environment),
                                 .pipe_stdin = true,
                                 .pipe_stdout = true}),
                  "");
        const json ready = wait_for_event("ready");
        ASSERT_EQ(ready.value("tray", ""), "ok");
        ASSERT_EQ(ready.value("window", ""), "ok");
    }

    // The first line from `from` on that satisfies the check, reading more as needed; null
    // when none comes in time.
    json wait_for(const std::function<bool(const json&)>& check, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + DesktopSession::kTimeout;
        for (std::size_t i = from;; ++i) {
            while (i >= seen_.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return nullptr;
                const auto line = driver_.read_line(left);
                if (!line.has_value()) return nullptr;
                seen_.push_back(json::parse(line.value_or(""), nullptr, false));
            }
            if (check(seen_[i])) return seen_[i];
        }
    }

    json wait_for_event(const std::string& event, std::size_t from = 0) {
        return wait_for([&](const json& line) { return line.value("event", "") == event; }, from);
    }

    json wait_for_command(const std::string& name, std::size_t from = 0) {
        return wait_for(
            [&](const json& line) {
                return line.value("event", "") == "command" && line.value("name", "") == name;
            },
            from);
    }

    json wait_for_report(const std::string& kind, std::size_t from = 0) {
        return wait_for(
            [&](const json& line) {
                return line.value("event", "") == "command" && line.value("name", "") == "report" &&
                       line["args"].value("kind", "") == kind;
            },
            from);
    }

    // Sends a request and returns the driver's reply to it.
    json request(const json& message) {
        const std::size_t from = seen_.size();
        EXPECT_TRUE(driver_.write_line(message.dump()));
        const std::string to = message.at(0);
        return wait_for(
            [&](const json& line) {
                return line.value("event", "") == "reply" && line.value("to", "") == to;
            },
            from);
    }

    // Lines seen so far; what comes later starts at this index.
    std::size_t mark() const { return seen_.size(); }

    // Every line from `from` on with this event name, after a round trip through the driver has
    // made sure that everything sent before it has been handled.
    std::vector<json> events_since(std::size_t from, const std::string& event) {
        EXPECT_FALSE(request({"ping", "flush"}).is_null());
        std::vector<json> found;
        for (std::size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i].value("event", "") == event) found.push_back(seen_[i]);
        }
        return found;
    }

    bool window_has_size(const std::string& id, int width, int height) {
        return eventually([&] { return session_.window_size(id) == std::pair{width, height}; });
    }

    // Takes in whatever the driver has written so far, without waiting.
    void drain() {
        for (auto line = driver_.read_line(std::chrono::milliseconds(0)); line.has_value();
             line = driver_.read_line(std::chrono::milliseconds(0))) {
            seen_.push_back(json::parse(line.value_or(""), nullptr, false));
        }
    }

    // The height of the page's latest fit_window call so far; -1 when there was none.
    double last_fit_height() const {
        for (auto line = seen_.rbegin(); line != seen_.rend(); ++line) {
            if (line->value("name", "") == "fit_window") return (*line)["args"]["height"];
        }
        return -1;
    }

    // Waits until the window has the size the application gives it for the page's latest
    // height: 480 wide, the height kept between 300 and 760 and rounded up.
    bool window_fits_page(const std::string& id) {
        return eventually([&] {
            drain();
            const double height = last_fit_height();
            return height > 0 &&
                   session_.window_size(id) ==
                       std::pair{480,
                                 static_cast<int>(std::ceil(std::clamp(height, 300.0, 760.0)))};
        });
    }

    DesktopSession session_;
    SpawnedProcess driver_;
    std::vector<json> seen_;
};

json status(bool autostart_active) {
    return {{"status", "ready"},
            {"message", ""},
            {"autostartActive", autostart_active},
            {"autostartSupported", true}};
}

TEST_F(GtkShellTest, StatusWindowShowsThePageAtItsContentHeightAndFollowsStatusEvents) {
    start_driver();
    ASSERT_EQ(wait_for_command("request_status")["args"], json::object());
    const json first_fit = wait_for_command("fit_window");
    ASSERT_TRUE(first_fit["args"]["height"].is_number()) << first_fit;
    ASSERT_FALSE(wait_for_event("revealed").is_null());

    const std::string id = session_.wait_for_window(kTitle);
    ASSERT_NE(id, "");
    // The page measures itself again as its fonts arrive; the window follows the latest height.
    EXPECT_TRUE(window_fits_page(id)) << "the window measures " << session_.window_size(id).first
                                      << "x" << session_.window_size(id).second;
    const double settled_height = last_fit_height();

    // Not resizable: the window manager is told the minimum and maximum are the same.
    const std::string hints =
        session_.run_tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).value_or("");
    const std::string size = "480 by " + std::to_string(session_.window_size(id).second);
    EXPECT_NE(hints.find("minimum size: " + size), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: " + size), std::string::npos) << hints;
    // Nor maximizable: the window manager's functions are all (0x1) but resize (0x2) and
    // maximize (0x10).
    const std::string functions =
        session_.run_tool({"xprop", "-id", id, "_MOTIF_WM_HINTS"}).value_or("");
    EXPECT_NE(functions.find("= 0x1, 0x13,"), std::string::npos) << functions;

    // An event that brings the auto-start warning makes the page taller; the page reports it
    // and the window follows, and back again.
    std::size_t from = mark();
    ASSERT_EQ(request({"emit", "tronkveld:status", status(false)}).value("ok", false), true);
    const json taller = wait_for(
        [&](const json& line) {
            return line.value("name", "") == "fit_window" &&
                   line["args"]["height"].get<double>() > settled_height + 20;
        },
        from);
    ASSERT_FALSE(taller.is_null());
    EXPECT_TRUE(window_fits_page(id));

    from = mark();
    ASSERT_EQ(request({"emit", "tronkveld:status", status(true)}).value("ok", false), true);
    const json shorter = wait_for(
        [&](const json& line) {
            return line.value("name", "") == "fit_window" &&
                   line["args"]["height"].get<double>() < settled_height + 1;
        },
        from);
    ASSERT_FALSE(shorter.is_null());
    EXPECT_TRUE(window_fits_page(id));
}

TEST_F(GtkShellTest, BridgeCarriesAwkwardTextsBothWaysAndRejectsWithTheErrorText) {
    start_driver({"--page", "bridge-probe.html"});
    const json results = wait_for_report("results");
    ASSERT_FALSE(results.is_null());
    const json& seen = results["args"]["value"];

    const json awkward = json::parse(R"({
        "text": "quote \" apostrophe ' backslash \\ </script> ${x} `tick` line\u2028sep\u2029end",
        "unicode": "ünïcødé 😀",
        "number": 1.5,
        "list": [1, null, true, "x"],
        "nested": {"empty": {}, "none": null}
    })");
    EXPECT_EQ(seen["globals"], json({{"invoke", "function"},
                                     {"listen", "function"},
                                     {"frozen", true},
                                     {"deliverEnumerable", false}}));
    EXPECT_EQ(seen["echo"], json({{"resolved", awkward}}));
    EXPECT_EQ(seen["noArguments"], json({{"resolved", json::object()}}));
    EXPECT_EQ(seen["failure"], json({{"rejected", "kapot: \"x\" </script>"}}));
    ASSERT_TRUE(seen["unknown"]["rejected"].is_string()) << seen["unknown"];
    EXPECT_NE(seen["unknown"]["rejected"].get<std::string>().find("no_such_command"),
              std::string::npos);
    EXPECT_TRUE(seen["notAnObject"]["rejected"].is_string()) << seen["notAnObject"];
    // The window is hidden, yet the page is laid out at the window's width.
    EXPECT_EQ(seen["viewportWidth"], 480);

    // The page tried to leave for a web address; it is still our page.
    EXPECT_EQ(wait_for_report("still-here")["args"]["value"], "app://drukvink/bridge-probe.html");

    // Both listeners get the event, with the payload exactly as sent.
    json payload = awkward;
    payload["sequence"] = 7;
    const std::size_t from = mark();
    ASSERT_EQ(request({"emit", "probe:event", payload}).value("ok", false), true);
    EXPECT_EQ(wait_for_report("event", from)["args"]["value"], payload);
    EXPECT_EQ(wait_for_report("event-again", from)["args"]["value"], 7);

    // This page never sized itself, so the window, which exists, was never shown.
    EXPECT_TRUE(session_.find_windows(kTitle).empty());
    EXPECT_EQ(request({"size"})["width"], 480.0);
}

// The driver's menu as a tray host reads it.
json menu_as_read() {
    return json::parse(R"([
    {"type": "standard", "label": "tronkveld Drukvink", "enabled": false, "toggle-type": ""},
    {"type": "standard", "label": "Opstarten…", "enabled": false, "toggle-type": ""},
    {"type": "separator", "label": "", "enabled": true, "toggle-type": ""},
    {"type": "standard", "label": "Toon venster", "enabled": true, "toggle-type": ""},
    {"type": "standard", "label": "Open Tronkveld", "enabled": true, "toggle-type": ""},
    {"type": "separator", "label": "", "enabled": true, "toggle-type": ""},
    {"type": "standard", "label": "Automatisch starten bij inloggen", "enabled": true,
     "toggle-type": "checkmark", "toggle-state": 1},
    {"type": "standard", "label": "Toon logbestand…", "enabled": true, "toggle-type": ""},
    {"type": "separator", "label": "", "enabled": true, "toggle-type": ""},
    {"type": "standard", "label": "Stoppen", "enabled": true, "toggle-type": ""}
])");
}

// The menu as the tests compare it: without the bus's numeric ids, and with the tick only
// where there is one.
json comparable(json menu) {
    for (auto& entry : menu) {
        entry.erase("id");
        if (entry["toggle-type"] == "") entry.erase("toggle-state");
    }
    return menu;
}

int entry_id(const json& menu, const std::string& label) {
    for (const auto& entry : menu) {
        if (entry["label"] == label) return entry["id"];
    }
    return -1;
}

TEST_F(GtkShellTest, TrayMenuReadsInOrderOverDBusAndClicksReachTheApplication) {
    start_driver();
    const std::string item = session_.wait_for_tray_item();
    ASSERT_NE(item, "") << "no tray item registered with the watcher";

    const json properties = session_.tray_item_properties(item);
    EXPECT_EQ(properties.value("Title", ""), kTitle);
    EXPECT_EQ(properties.value("Status", ""), "Active");
    EXPECT_EQ(properties.value("IconName", ""), "drukvink-tray-symbolic");
    const auto glyph = slurp(std::filesystem::path(properties.value("IconThemePath", "")) /
                             "drukvink-tray-symbolic.svg");
    EXPECT_EQ(glyph, slurp(std::filesystem::path(DRUKVINK_UI_DIR) / "icons" /
                           "drukvink-tray-symbolic.svg"));

    json menu;
    EXPECT_TRUE(eventually([&] {
        menu = session_.tray_menu(item);
        return comparable(menu) == menu_as_read();
    })) << menu.dump(1);

    std::size_t from = mark();
    ASSERT_TRUE(session_.click_tray_menu_entry(item, entry_id(menu, "Stoppen")));
    EXPECT_EQ(wait_for_event("menu", from)["id"], "quit");
    from = mark();
    ASSERT_TRUE(
        session_.click_tray_menu_entry(item, entry_id(menu, "Automatisch starten bij inloggen")));
    EXPECT_EQ(wait_for_event("menu", from)["id"], "autostart");

    // A middle click is an activation of the icon, not a choice of the item it goes through.
    from = mark();
    ASSERT_TRUE(session_.secondary_activate(item));
    EXPECT_FALSE(wait_for_event("tray-activate", from).is_null());
    EXPECT_TRUE(events_since(from, "menu").empty());
}

TEST_F(GtkShellTest, TrayMenuIsReplacedWholeAndSettingTicksChoosesNothing) {
    start_driver();
    const std::string item = session_.wait_for_tray_item();
    ASSERT_NE(item, "");
    ASSERT_TRUE(eventually([&] { return comparable(session_.tray_menu(item)) == menu_as_read(); }));

    const std::size_t from = mark();
    const json replacement = json::parse(R"([
        {"id": "title", "text": "tronkveld Drukvink", "enabled": false},
        {"id": "status", "text": "Printer actief", "enabled": false},
        {"kind": "separator"},
        {"kind": "check", "id": "autostart", "text": "Automatisch starten bij inloggen",
         "checked": false},
        {"kind": "check", "id": "other", "text": "Met_liggend_streepje", "checked": true},
        {"id": "quit", "text": "Stoppen"}
    ])");
    ASSERT_EQ(request({"set-menu", replacement}).value("ok", false), true);
    const json expected = json::parse(R"([
        {"type": "standard", "label": "tronkveld Drukvink", "enabled": false, "toggle-type": ""},
        {"type": "standard", "label": "Printer actief", "enabled": false, "toggle-type": ""},
        {"type": "separator", "label": "", "enabled": true, "toggle-type": ""},
        {"type": "standard", "label": "Automatisch starten bij inloggen", "enabled": true,
         "toggle-type": "checkmark", "toggle-state": 0},
        {"type": "standard", "label": "Met__liggend__streepje", "enabled": true,
         "toggle-type": "checkmark", "toggle-state": 1},
        {"type": "standard", "label": "Stoppen", "enabled": true, "toggle-type": ""}
    ])");
    json menu;
    EXPECT_TRUE(eventually([&] {
        menu = session_.tray_menu(item);
        return comparable(menu) == expected;
    })) << menu.dump(1);
    EXPECT_TRUE(events_since(from, "menu").empty());
}

TEST_F(GtkShellTest, NotificationsReachTheDaemonAndFailWithoutOne) {
    start_driver();
    const json refused = request({"notify", kTitle, "Zonder daemon"});
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_NE(refused.value("error", "").find("org.freedesktop.Notifications"), std::string::npos)
        << refused;
    // The program goes on.
    EXPECT_EQ(request({"ping", 1})["value"], 1);

    ASSERT_EQ(session_.start_notification_daemon(), "");
    const std::string body =
        "Draait nog op de achtergrond. Klik op het taakbalk-icoontje om het venster terug te "
        "openen.";
    EXPECT_EQ(request({"notify", kTitle, body}).value("ok", false), true);
    const json shown = session_.notifications();
    ASSERT_EQ(shown.size(), 1U) << shown;
    EXPECT_EQ(shown[0]["app_name"], kTitle);
    EXPECT_EQ(shown[0]["summary"], kTitle);
    EXPECT_EQ(shown[0]["body"], body);
    EXPECT_EQ(shown[0]["hints"].value("desktop-entry", ""), "nl.tronkveld.drukvink");
}

TEST_F(GtkShellTest, UrlsAndFilesGoToTheDefaultHandler) {
    start_driver();
    const std::string url = "https://tronkveld.test/print?jobId=a%20b";
    EXPECT_EQ(request({"open-url", url}).value("ok", false), true);
    const auto log = session_.sandbox().write("data dir/drukvink.log", "regel\n");
    EXPECT_EQ(request({"open-file", log.string()}).value("ok", false), true);
    ASSERT_TRUE(session_.wait_for_opened(2));
    // Each goes to a handler process of its own, so the two may be recorded in either order.
    // The desktop hands local files to handlers as paths.
    EXPECT_THAT(session_.opened(), ::testing::UnorderedElementsAre(url, log.string()));

    EXPECT_EQ(request({"open-url", "geen adres"}).value("ok", true), false);
    EXPECT_EQ(
        request({"open-file", (session_.sandbox() / "absent.log").string()}).value("ok", true),
        false);
}

TEST_F(GtkShellTest, DialogsAnswerThroughTheirResponseWithoutHoldingTheLoop) {
    start_driver();
    std::size_t from = mark();
    // The request is answered while the dialog is still open: nothing waits for the user.
    ASSERT_FALSE(request({"dialog", "error", "tronkveld - Fout",
                          "De printserver kon niet starten: poort bezet", json::array({"OK"})})
                     .is_null());
    EXPECT_EQ(request({"ping", 2})["value"], 2);
    EXPECT_TRUE(events_since(from, "dialog-answer").empty());

    const std::string dialog = session_.wait_for_window("tronkveld - Fout");
    ASSERT_NE(dialog, "");
    ASSERT_TRUE(session_.run_tool({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"})
                    .has_value());
    EXPECT_EQ(wait_for_event("dialog-answer", from)["button"], "OK");
    EXPECT_TRUE(eventually([&] { return session_.find_windows("tronkveld - Fout").empty(); }));

    // Closing a dialog answers with no button.
    from = mark();
    ASSERT_FALSE(
        request({"dialog", "info", "tronkveld - Vraag", "Doorgaan?", json::array({"Ja", "Nee"})})
            .is_null());
    const std::string question = session_.wait_for_window("tronkveld - Vraag");
    ASSERT_NE(question, "");
    ASSERT_TRUE(session_.request_close(question));
    EXPECT_TRUE(wait_for_event("dialog-answer", from)["button"].is_null());
}

TEST_F(GtkShellTest, CloseRequestsAskTheApplicationWhichMayKeepTheWindow) {
    start_driver();
    ASSERT_FALSE(wait_for_event("revealed").is_null());
    std::string id = session_.wait_for_window(kTitle);
    ASSERT_NE(id, "");

    // Kept: the application hides it and can show it again.
    std::size_t from = mark();
    ASSERT_TRUE(session_.request_close(id));
    EXPECT_EQ(wait_for_event("close-requested", from)["label"], "status");
    EXPECT_TRUE(eventually([&] { return session_.find_windows(kTitle).empty(); }));
    EXPECT_EQ(request({"show"}).value("ok", false), true);
    id = session_.wait_for_window(kTitle);
    ASSERT_NE(id, "");

    // Let go: the window is gone for good.
    request({"keep-on-close", false});
    from = mark();
    ASSERT_TRUE(session_.request_close(id));
    EXPECT_FALSE(wait_for_event("close-requested", from).is_null());
    EXPECT_TRUE(eventually([&] { return session_.find_windows(kTitle).empty(); }));
    EXPECT_EQ(request({"show"}).value("ok", true), false);
}

TEST_F(GtkShellTest, InterruptAsksWithoutCodeAndMayBeRefused) {
    start_driver();
    const std::size_t from = mark();
    driver_.send_signal(SIGINT);
    EXPECT_TRUE(wait_for_event("exit-requested", from)["code"].is_null());
    // The stand-in refuses, as the application does: the program runs on.
    EXPECT_EQ(request({"ping", 3})["value"], 3);
    EXPECT_TRUE(driver_.running());
}

struct ExitCase {
    const char* name;
    std::function<void(GtkShellTest&)> ask;
    int code;
};

TEST_F(GtkShellTest, ExitRequestsWithACodeEndTheLoopWithThatCode) {
    const ExitCase cases[] = {
        {"exit(3)",
         [](GtkShellTest& test) {
             test.request({"exit", 3});
         },
         3},
        {"SIGTERM", [](GtkShellTest& test) { test.driver_.send_signal(SIGTERM); }, 0},
        {"end of input (exit from another thread)",
         [](GtkShellTest& test) { test.driver_.close_stdin(); }, 0},
    };
    for (const auto& exit_case : cases) {
        SCOPED_TRACE(exit_case.name);
        driver_.stop();
        seen_.clear();
        start_driver();
        exit_case.ask(*this);
        EXPECT_EQ(wait_for_event("exit-requested")["code"], exit_case.code);
        EXPECT_EQ(wait_for_event("exited")["code"], exit_case.code);
        const int status = driver_.wait(DesktopSession::kTimeout).value_or(-1);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), exit_case.code);
    }
}

TEST_F(GtkShellTest, AccessoryPolicyKeepsTheWindowOffTaskbarAndPager) {
    // The probe page never shows the window by itself.
    start_driver({"--page", "bridge-probe.html"});
    const auto state = [&]() -> std::string {
        const auto ids = session_.find_windows(kTitle);
        if (ids.size() != 1) return "no window";
        return session_.run_tool({"xprop", "-id", ids[0], "_NET_WM_STATE"}).value_or("no state");
    };
    request({"policy", "accessory"});
    request({"show"});
    ASSERT_NE(session_.wait_for_window(kTitle), "");
    EXPECT_NE(state().find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state();
    EXPECT_NE(state().find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state();

    request({"hide"});
    request({"policy", "regular"});
    request({"show"});
    ASSERT_NE(session_.wait_for_window(kTitle), "");
    EXPECT_EQ(state().find("SKIP"), std::string::npos) << state();
}

TEST_F(GtkShellTest, SizesGoInLogicalAndComeOutPhysicalOnAScaledDisplay) {
    start_driver({"--page", "bridge-probe.html"}, {"GDK_SCALE=2"});
    EXPECT_EQ(request({"size"}), json({{"event", "reply"},
                                       {"to", "size"},
                                       {"width", 960.0},
                                       {"height", 880.0},
                                       {"scale", 2.0}}));
    request({"set-size", 480, 500});
    request({"show"});
    const std::string id = session_.wait_for_window(kTitle);
    ASSERT_NE(id, "");
    EXPECT_TRUE(window_has_size(id, 960, 1000));
    EXPECT_EQ(request({"size"})["height"], 1000.0);
}

}  // namespace
}  // namespace drukvink::test_support
