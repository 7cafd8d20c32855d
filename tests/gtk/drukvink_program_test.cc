#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk/desktop_session.h"
#include "gtk/loopback_namespace.h"
#include "gtk/program_desktop.h"
#include "gtk/spawned_process.h"
#include "util/file_io.h"
#include "webapp_stub.h"

namespace drukvink::test_support {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = ProgramDesktop::kTitle;

// The status page's colours as they reach the screen. The ready dot (#0a7a4a) pulses down to
// 85 % opacity over white; no other colour on the page is green.
bool ready_green(Rgb c) {
    return c.g > c.r + 60 && c.g > c.b + 20;
}
// The error dot (#c20510): a strong red with more blue than green, which none of the oranges
// (or their blends with white or ink) has.
bool error_red(Rgb c) {
    return c.r > 150 && c.g < 60 && c.b > c.g + 5;
}
// The auto-start warning's background (#fbeee7).
bool warning_tint(Rgb c) {
    return std::abs(c.r - 251) <= 2 && std::abs(c.g - 238) <= 2 && std::abs(c.b - 231) <= 2;
}
// The dot is an 11-pixel circle; the warning a panel across the page. A few of the brand
// mark's edge pixels blend into the warning's tint as well.
constexpr std::size_t kDotPixels = 30;
constexpr std::size_t kWarningPixels = 5000;
constexpr std::size_t kStrayTintPixels = 100;

// The program's tray menu as a tray host reads it.
json program_menu(const std::string& status_line, int autostart_tick) {
    const auto entry = [](const char* label, bool enabled = true) {
        return json{
            {"type", "standard"}, {"label", label}, {"enabled", enabled}, {"toggle-type", ""}};
    };
    const json separator = {
        {"type", "separator"}, {"label", ""}, {"enabled", true}, {"toggle-type", ""}};
    return json::array({
        entry("tronkveld Drukvink", false),
        entry(status_line.c_str(), false),
        separator,
        entry("Toon venster"),
        entry("Open Tronkveld"),
        separator,
        entry("Printer opnieuw registreren"),
        entry("Controleren op updates"),
        {{"type", "standard"},
         {"label", "Automatisch starten bij inloggen"},
         {"enabled", true},
         {"toggle-type", "checkmark"},
         {"toggle-state", autostart_tick}},
        entry("Toon logbestand…"),
        separator,
        entry("Stoppen"),
    });
}

// The menu without the bus's numeric ids, and with the tick only where there is one.
json comparable(json menu) {
    for (auto& entry : menu) {
        entry.erase("id");
        if (entry["toggle-type"] == "") entry.erase("toggle-state");
    }
    return menu;
}

// Prints a document and waits until its upload has reached the web app, which holds it.
void print_into_a_stalled_upload(ProgramDesktop& desktop) {
    ASSERT_TRUE(desktop.cupsd().wait_for_driver("tronkveld"));
    desktop.web_app().set_answer(webapp_stub::Endpoint::Upload, webapp_stub::Answer::stall());
    const auto printed = desktop.cupsd().run(
        "lp", {"-d", "tronkveld", std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf"});
    ASSERT_EQ(printed.exit_code, 0) << printed.output;
    ASSERT_TRUE(eventually(
        [&] {
            const auto requests = desktop.web_app().requests();
            return std::ranges::any_of(requests,
                                       [](const auto& r) { return r.target == "/api/print-jobs"; });
        },
        120s));
}

// The notifications shown, once there is one (or what there is when the wait is over).
json notifications_once_one_is_shown(DesktopSession& session) {
    json shown;
    (void)eventually([&] {
        shown = session.notifications();
        return shown.size() == 1;
    });
    return shown;
}

// The arguments each of the desktop entry's actions launches the program with, by the action's
// name, as a launcher reads them from the installed entry.
std::map<std::string, std::vector<std::string>> desktop_actions() {
    const auto entry =
        read_file(std::string(DRUKVINK_TEST_SOURCE_DIR) + "/../data/nl.tronkveld.drukvink.desktop");
    std::map<std::string, std::vector<std::string>> actions;
    if (!entry) return actions;
    std::istringstream lines(*entry);
    std::string line;
    std::string name;
    bool in_action = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("[")) {
            in_action = line.starts_with("[Desktop Action ");
            name.clear();
        } else if (in_action && line.starts_with("Name=")) {
            name = line.substr(5);
        } else if (in_action && line.starts_with("Exec=") && !name.empty()) {
            std::istringstream words(line.substr(5));
            std::vector<std::string> arguments;
            for (std::string word; words >> word;)
                arguments.push_back(word);
            if (arguments.empty() || arguments[0] != "drukvink") continue;
            arguments.erase(arguments.begin());
            actions[name] = arguments;
        }
    }
    return actions;
}

// The real drukvink on a private desktop. Each test starts it afresh with its own home, data
// and print scheduler, and watches it from outside: the X server, the session bus, its log.
class DrukvinkProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(desktop_.start(), ""); }

    // Starts the program and waits until its tray item is on the bus.
    void start_program() {
        ASSERT_EQ(desktop_.launch(program_), "");
        tray_ = session().wait_for_tray_item();
        ASSERT_NE(tray_, "") << "no tray item registered with the watcher";
    }

    DesktopSession& session() { return desktop_.session(); }

    // Waits until the tray menu reads as expected; prints what it read last otherwise.
    ::testing::AssertionResult menu_reads(const json& expected) {
        json menu;
        if (eventually([&] {
                menu = comparable(session().tray_menu(tray_));
                return menu == expected;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the tray menu reads " << menu.dump(1);
    }

    // Chooses the tray menu entry with this text, as a tray host does.
    bool choose(const std::string& label) { return session().click_tray_menu_label(tray_, label); }

    std::string wait_for_status_window() {
        return session().wait_for_window(kTitle, ProgramDesktop::kStartTimeout);
    }

    bool window_hidden() {
        return eventually([&] { return session().find_windows(kTitle).empty(); });
    }

    // What the settled window shows once it shows what `expected` looks for (or at the time-out,
    // for the assertions to tell what it showed instead): the page repaints a little after an
    // uncovering or a resize.
    std::optional<WindowImage> look_at(const std::string& window,
                                       const std::function<bool(const WindowImage&)>& expected) {
        if (!session().wait_until_settled(window, ProgramDesktop::kStartTimeout)) {
            return std::nullopt;
        }
        std::optional<WindowImage> image;
        (void)eventually([&] {
            image = session().capture_window(window);
            return image.has_value() && expected(*image);
        });
        return image;
    }

    bool logged_starting_with(const std::string& start) {
        return eventually(
            [&] {
                for (const auto& line : desktop_.log()) {
                    if (line.starts_with(start)) return true;
                }
                return false;
            },
            ProgramDesktop::kStartTimeout);
    }

    // The private scheduler's record of one of the queue's jobs; 0 when it has none.
    static int cups_job_state(int job_id) {
        cupsSetServer(nullptr);  // the private scheduler, named by CUPS_SERVER
        cups_job_t* jobs = nullptr;
        const int count =
            cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "tronkveld", 0, CUPS_WHICHJOBS_ALL);
        int state = 0;
        for (int i = 0; i < count; ++i) {
            if (jobs[i].id == job_id) state = jobs[i].state;
        }
        cupsFreeJobs(count, jobs);
        return state;
    }

    // Quits the program the given way while its upload is held by the web app: it must end
    // with code 0 within three seconds, the cut-off upload logged and not shown.
    void quit_during_a_stalled_upload(const std::function<void()>& quit) {
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
        ASSERT_NO_FATAL_FAILURE(print_into_a_stalled_upload(desktop_));

        const auto asked = std::chrono::steady_clock::now();
        quit();
        const auto status = program_.wait(10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(status.has_value()) << "still running 10 s later";
        EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(logged_starting_with("Fout bij uploaden: Upload mislukt: afgebroken"));
        EXPECT_TRUE(session().find_windows("tronkveld - Uploadfout").empty());
        // It went by itself, not cut short by its own watchdog.
        const auto log = desktop_.log();
        EXPECT_TRUE(std::ranges::none_of(
            log, [](const std::string& line) { return line.starts_with("Stoppen duurde"); }));
    }

    // Starts the program again and expects it to tell the user that job 1 did not arrive.
    void expect_the_next_start_to_tell_of_job_1(SpawnedProcess& again) {
        desktop_.web_app().set_answer(webapp_stub::Endpoint::Upload, webapp_stub::Answer::normal());
        ASSERT_EQ(desktop_.launch(again), "");
        EXPECT_NE(session().wait_for_window("tronkveld - Printopdracht onderbroken",
                                            ProgramDesktop::kStartTimeout),
                  "");
        EXPECT_TRUE(logged_starting_with("Printopdracht onderbroken: taak 1 "));
    }

    int lpstat_printer() const {
        return desktop_.cupsd().run("lpstat", {"-p", "tronkveld"}).exit_code;
    }

    ProgramDesktop desktop_;
    SpawnedProcess program_;
    std::string tray_;
};

TEST_F(DrukvinkProgramTest, VisibleStartShowsTheReadyWindowSizedByItsPageAndTheWholeTrayMenu) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    // Run from the build tree, the program leaves auto-start off and shows its window.
    const std::string window = wait_for_status_window();
    ASSERT_NE(window, "");
    EXPECT_TRUE(desktop_.wait_for_log("IPP server luistert op poort 6310 (IPv4 + IPv6)"));
    EXPECT_EQ(desktop_.log().front(),
              std::string("tronkveld Drukvink v") + DRUKVINK_PROJECT_VERSION + " gestart");
    EXPECT_TRUE(menu_reads(program_menu("Printer actief", 0)));

    const auto image = look_at(window, [](const WindowImage& shown) {
        return shown.count(ready_green) >= kDotPixels &&
               shown.count(warning_tint) >= kWarningPixels;
    });
    ASSERT_TRUE(image.has_value()) << "the window did not settle or could not be read";
    EXPECT_EQ(image->width(), 480);
    EXPECT_GE(image->height(), 300);
    EXPECT_LE(image->height(), 760);
    // The page shows "Printer actief" (the ready dot) and, auto-start being off, the warning.
    EXPECT_GE(image->count(ready_green), kDotPixels);
    EXPECT_EQ(image->count(error_red), 0U);
    EXPECT_GE(image->count(warning_tint), kWarningPixels);
}

TEST_F(DrukvinkProgramTest, ClosingHidesTheWindowWithOneNoticeAndTheTrayOrASecondLaunchShowIt) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    std::string window = wait_for_status_window();
    ASSERT_NE(window, "");

    ASSERT_TRUE(session().request_close(window));
    EXPECT_TRUE(window_hidden());
    const json shown = notifications_once_one_is_shown(session());
    ASSERT_EQ(shown.size(), 1U) << shown;
    EXPECT_EQ(shown[0]["summary"], kTitle);
    EXPECT_EQ(shown[0]["body"],
              "Draait nog op de achtergrond. Kies \u201cToon venster\u201d in het menu van het "
              "Drukvink-icoontje in het systeemvak om het venster terug te openen.");
    EXPECT_TRUE(program_.running());

    // The tray's "Toon venster" brings it back.
    ASSERT_TRUE(choose("Toon venster"));
    window = session().wait_for_window(kTitle);
    ASSERT_NE(window, "");

    // A second close hides it without a second notice; the first one is kept in the settings.
    ASSERT_TRUE(session().request_close(window));
    EXPECT_TRUE(window_hidden());
    ASSERT_TRUE(choose("Toon venster"));
    window = session().wait_for_window(kTitle);
    ASSERT_NE(window, "");
    EXPECT_EQ(session().notifications().size(), 1U);
    const auto stored =
        json::parse(slurp(desktop_.data_dir() / "settings.json").value_or(""), nullptr, false);
    EXPECT_EQ(stored.value("hideHintShown", false), true) << stored;

    // Hidden once more, a second launch shows the first one's window and ends with code 0.
    ASSERT_TRUE(session().request_close(window));
    EXPECT_TRUE(window_hidden());
    SpawnedProcess second;
    ASSERT_EQ(desktop_.launch(second), "");
    const int status = second.wait(ProgramDesktop::kStartTimeout).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_NE(session().wait_for_window(kTitle), "");
    EXPECT_TRUE(desktop_.wait_for_log("Tweede instantie gestart - bestaand venster tonen."));
    EXPECT_TRUE(program_.running());
}

TEST_F(DrukvinkProgramTest, WithAutostartActiveTheWindowWaitsForTheTrayAndFollowsItsPage) {
    desktop_.enable_autostart();
    ASSERT_NO_FATAL_FAILURE(start_program());
    EXPECT_TRUE(menu_reads(program_menu("Printer actief", 1)));
    // No window at start: a created one shows itself 1.2 s after it was made.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(session().find_windows(kTitle).empty());

    ASSERT_TRUE(choose("Toon venster"));
    const std::string window = wait_for_status_window();
    ASSERT_NE(window, "");
    const auto ready = look_at(
        window, [](const WindowImage& shown) { return shown.count(ready_green) >= kDotPixels; });
    ASSERT_TRUE(ready.has_value());
    EXPECT_GE(ready->count(ready_green), kDotPixels);
    EXPECT_LT(ready->count(warning_tint), kStrayTintPixels);

    // Switching auto-start off brings the warning; the page grows and the window follows it.
    ASSERT_TRUE(choose("Automatisch starten bij inloggen"));
    EXPECT_TRUE(menu_reads(program_menu("Printer actief", 0)));
    EXPECT_FALSE(std::filesystem::exists(session().sandbox() /
                                         "config/autostart/nl.tronkveld.drukvink.desktop"));
    EXPECT_TRUE(eventually([&] {
        return session().window_size(window).second > ready->height() + 20;
    })) << "the window stays "
        << session().window_size(window).second << " high";
    const auto warned = look_at(window, [](const WindowImage& shown) {
        return shown.count(warning_tint) >= kWarningPixels;
    });
    ASSERT_TRUE(warned.has_value());
    EXPECT_LE(warned->height(), 760);
    EXPECT_GE(warned->count(warning_tint), kWarningPixels);
    EXPECT_GE(warned->count(ready_green), kDotPixels);
}

TEST_F(DrukvinkProgramTest, ABusyIppPortShowsTheErrorStateAndADialogAndTheRestComesUp) {
    const PortHolder holder(ProgramDesktop::kIppPort);
    ASSERT_TRUE(holder.holding());
    ASSERT_NO_FATAL_FAILURE(start_program());
    const std::string dialog =
        session().wait_for_window("tronkveld - Fout", ProgramDesktop::kStartTimeout);
    EXPECT_NE(dialog, "");
    EXPECT_TRUE(logged_starting_with("IPP serverfout: Poort 6310 bezet of geblokkeerd: "));
    EXPECT_TRUE(menu_reads(program_menu("Probleem - klik voor details", 0)));
    const std::string window = wait_for_status_window();
    ASSERT_NE(window, "");

    // The dialog lies over the window; answered, it goes and the page can be seen.
    if (!dialog.empty()) {
        ASSERT_TRUE(
            session().run_tool({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"}));
        EXPECT_TRUE(eventually([&] { return session().find_windows("tronkveld - Fout").empty(); }));
    }
    const auto image = look_at(window, [](const WindowImage& shown) {
        return shown.count(error_red) >= kDotPixels && shown.count(warning_tint) >= kWarningPixels;
    });
    ASSERT_TRUE(image.has_value());
    EXPECT_GE(image->count(error_red), kDotPixels);
    EXPECT_EQ(image->count(ready_green), 0U);
    EXPECT_GE(image->count(warning_tint), kWarningPixels);

    // The queue is registered all the same.
    EXPECT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    EXPECT_EQ(lpstat_printer(), 0);
}

TEST_F(DrukvinkProgramTest, APrintedDocumentEndsAtItsJobPageInTheDefaultHandler) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(desktop_.wait_for_log("IPP server luistert op poort 6310 (IPv4 + IPv6)"));
    ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    ASSERT_TRUE(desktop_.cupsd().wait_for_driver("tronkveld"));
    // The scheduler checks who prints to the queue, and the user's own lp proves itself.
    EXPECT_TRUE(std::ranges::none_of(desktop_.log(), [](const std::string& line) {
        return line.starts_with("Printer \"tronkveld\" beleid");
    }));

    const auto printed = desktop_.cupsd().run(
        "lp", {"-d", "tronkveld", std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf"});
    ASSERT_EQ(printed.exit_code, 0) << printed.output;

    ASSERT_TRUE(eventually([&] { return !session().opened().empty(); }, 120s))
        << "nothing was opened; the log reads:\n"
        << ::testing::PrintToString(desktop_.log());
    const auto jobs = desktop_.web_app().jobs();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(session().opened(),
              std::vector<std::string>{desktop_.base_url() + "/print?jobId=" + jobs[0].id});
    // The document waited in the user's private runtime directory, not the shared /tmp.
    const std::string received = "Printopdracht ontvangen: taak 1 - " +
                                 (session().sandbox() / "runtime").string() + "/tronkveld-print-";
    const auto log = desktop_.log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.starts_with(received);
    })) << ::testing::PrintToString(log);
}

TEST_F(DrukvinkProgramTest, DocumentsPrintedInARowAllArriveInOrderWithASlowWebApp) {
    // The web app takes three seconds an upload, so the later prints wait in the print
    // system's queue while the earlier ones are handed off.
    desktop_.web_app().set_answer(webapp_stub::Endpoint::Upload, webapp_stub::Answer{.delay = 3s});
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    ASSERT_TRUE(desktop_.cupsd().wait_for_driver("tronkveld"));
    const auto sample = read_file(std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf");
    ASSERT_TRUE(sample);
    constexpr int kPrints = 5;
    for (int i = 1; i <= kPrints; ++i) {
        const auto file = desktop_.data_dir().parent_path() / fmt::format("brief-{}.pdf", i);
        ASSERT_TRUE(write_file(file, *sample + fmt::format("%brief {}\n", i)));
        // Untouched by filters, so the web app's copy tells which print it is.
        const auto printed =
            desktop_.cupsd().run("lp", {"-d", "tronkveld", "-o", "raw", file.string()});
        ASSERT_EQ(printed.exit_code, 0) << printed.output;
    }

    ASSERT_TRUE(eventually([&] { return session().opened().size() == kPrints; }, 120s))
        << session().opened().size() << " job pages opened; the log reads:\n"
        << ::testing::PrintToString(desktop_.log());
    const auto jobs = desktop_.web_app().jobs();
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kPrints));
    for (int i = 0; i < kPrints; ++i) {
        EXPECT_THAT(read_file(jobs[i].file).value_or(""),
                    ::testing::EndsWith(fmt::format("%brief {}\n", i + 1)));
        EXPECT_EQ(session().opened()[i], desktop_.base_url() + "/print?jobId=" + jobs[i].id);
    }
    for (int id = 1; id <= kPrints; ++id) {
        int state = 0;
        EXPECT_TRUE(eventually([&] { return (state = cups_job_state(id)) >= IPP_JSTATE_CANCELED; }))
            << "job " << id;
        EXPECT_EQ(state, IPP_JSTATE_COMPLETED) << "job " << id;
    }
    EXPECT_EQ(desktop_.cupsd().run("lpstat", {"-o", "tronkveld"}).output, "");
}

TEST_F(DrukvinkProgramTest, KilledDuringAnUploadTheNextStartTellsTheUserToPrintAgain) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    ASSERT_NO_FATAL_FAILURE(print_into_a_stalled_upload(desktop_));

    program_.send_signal(SIGKILL);
    ASSERT_TRUE(program_.wait(10s).has_value());
    SpawnedProcess again;
    ASSERT_NO_FATAL_FAILURE(expect_the_next_start_to_tell_of_job_1(again));
    // The print system is not told the job was printed: it ends, but not completed.
    int state = 0;
    EXPECT_TRUE(eventually(
        [&] {
            state = cups_job_state(1);
            return state >= IPP_JSTATE_CANCELED;
        },
        120s))
        << "job state " << state;
    EXPECT_NE(state, IPP_JSTATE_COMPLETED);
    again.stop();
}

// Logging out or shutting down: the program goes promptly, and the print it cut off is not lost
// without a word.
TEST_F(DrukvinkProgramTest, SigtermDuringAStalledUploadEndsWithinThreeSecondsAndIsToldNextStart) {
    quit_during_a_stalled_upload([&] { program_.send_signal(SIGTERM); });
    SpawnedProcess again;
    ASSERT_NO_FATAL_FAILURE(expect_the_next_start_to_tell_of_job_1(again));
    again.stop();
}

TEST_F(DrukvinkProgramTest, StoppenDuringAStalledUploadRemovesTheQueueAndIsToldNextStart) {
    quit_during_a_stalled_upload([&] { EXPECT_TRUE(choose("Stoppen")); });
    EXPECT_NE(lpstat_printer(), 0);
    SpawnedProcess again;
    ASSERT_NO_FATAL_FAILURE(expect_the_next_start_to_tell_of_job_1(again));
    again.stop();
}

TEST_F(DrukvinkProgramTest, StoppenRemovesTheQueueAndEndsWithCodeZero) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    ASSERT_EQ(lpstat_printer(), 0);

    ASSERT_TRUE(choose("Stoppen"));
    const int status = program_.wait(ProgramDesktop::kStartTimeout).value_or(-1);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(lpstat_printer(), 0);
    const auto log = desktop_.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "Stoppen via traymenu - printer deregistreren..."),
              log.end());
}

// Started by a restart into a new build, the program tells the build that watches it that it
// came up once it runs; started as the previous build put back in place of an update that did
// not come up, it tells the user and keeps that version from being installed again.
TEST_F(DrukvinkProgramTest, ItAnswersTheUpdateWatcherAndTellsOfAnUpdateThatWasPutBack) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const UniqueFd watcher(ends[0]);
    UniqueFd program_end(ends[1]);
    ::fcntl(watcher.get(), F_SETFD, FD_CLOEXEC);
    ASSERT_EQ(
        desktop_.launch(program_, {fmt::format("DRUKVINK_UPDATE_CHANNEL={}", program_end.get()),
                                   "DRUKVINK_UPDATE_FAILED=9.9.9"}),
        "");
    program_end.reset();

    std::string heard;
    ASSERT_TRUE(eventually(
        [&] {
            char buffer[16];
            const ssize_t got = ::recv(watcher.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) heard.append(buffer, static_cast<std::size_t>(got));
            return got == 0;  // the program closed its end after speaking
        },
        ProgramDesktop::kStartTimeout));
    EXPECT_EQ(heard, "up\n");

    EXPECT_NE(
        session().wait_for_window("tronkveld - Update mislukt", ProgramDesktop::kStartTimeout), "");
    EXPECT_TRUE(
        logged_starting_with("Update naar versie 9.9.9 startte niet - vorige versie "
                             "teruggezet"));
    EXPECT_EQ(test_support::slurp(desktop_.data_dir() / "refused-update"), "9.9.9\n");
}

// A desktop without a tray reaches the tray's items through the entry's actions: each
// launch hands its request to the running program, which does what the item does.
TEST_F(DrukvinkProgramTest, TheDesktopEntrysActionsDoWhatTheTrayItemsDo) {
    const auto actions = desktop_actions();
    ASSERT_EQ(actions.size(), 3u);
    const auto run_action = [&](const std::string& name) {
        SpawnedProcess action;
        EXPECT_EQ(desktop_.launch(action, {}, actions.at(name)), "");
        const int status = action.wait(ProgramDesktop::kStartTimeout).value_or(-1);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << status;
    };

    // With nothing running, "Stoppen" starts nothing.
    run_action("Stoppen");
    EXPECT_TRUE(desktop_.log().empty());

    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));

    run_action("Toon logbestand…");
    ASSERT_TRUE(session().wait_for_opened(1));
    EXPECT_EQ(session().opened().back(), (desktop_.data_dir() / "drukvink.log").string());

    // Run from its build tree the program updates itself; its release host is out of reach.
    run_action("Controleren op updates");
    EXPECT_TRUE(logged_starting_with("Update-check mislukt: "));

    run_action("Stoppen");
    const int status = program_.wait(ProgramDesktop::kStartTimeout).value_or(-1);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(lpstat_printer(), 0);
    const auto log = desktop_.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "Stoppen via traymenu - printer deregistreren..."),
              log.end());
}

// A print whose upload the web app holds up is shown while it is on its way and no longer once
// its job page opens; a quick one shows nothing new.
TEST_F(DrukvinkProgramTest, AnUploadHeldUpByASlowWebAppIsShownWhileItRuns) {
    ASSERT_EQ(session().start_notification_daemon(), "");
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(desktop_.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    ASSERT_TRUE(desktop_.cupsd().wait_for_driver("tronkveld"));
    const auto on_its_way = [&] {
        int count = 0;
        for (const auto& shown : session().notifications()) {
            if (shown["summary"] == "tronkveld - Printopdracht onderweg") ++count;
        }
        return count;
    };
    const std::string sample = std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf";
    ASSERT_EQ(desktop_.cupsd().run("lp", {"-d", "tronkveld", sample}).exit_code, 0);
    ASSERT_TRUE(session().wait_for_opened(1));
    EXPECT_EQ(on_its_way(), 0);

    desktop_.web_app().set_answer(webapp_stub::Endpoint::Upload, webapp_stub::Answer{.delay = 6s});
    ASSERT_EQ(desktop_.cupsd().run("lp", {"-d", "tronkveld", sample}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return on_its_way() > 0; }, ProgramDesktop::kStartTimeout));
    EXPECT_EQ(session().opened().size(), 1u) << "shown only while the upload runs";
    EXPECT_TRUE(session().closed_notifications().empty());
    ASSERT_TRUE(
        eventually([&] { return session().opened().size() == 2; }, ProgramDesktop::kStartTimeout));
    EXPECT_TRUE(eventually([&] { return !session().closed_notifications().empty(); }));
}

// On a desktop that shows no tray icons the program still starts and prints, and closing its
// window tells the user how to find it again without a tray.
TEST(DrukvinkWithoutATray, StartsAndClosingItsWindowSaysWhereToFindItAgain) {
    ProgramDesktop desktop;
    ASSERT_EQ(desktop.start(DesktopSession::Tray::Absent), "");
    SpawnedProcess program;
    ASSERT_EQ(desktop.launch(program), "");
    const std::string window =
        desktop.session().wait_for_window(kTitle, ProgramDesktop::kStartTimeout);
    ASSERT_NE(window, "");
    ASSERT_TRUE(desktop.wait_for_log("Printer \"tronkveld\" geregistreerd"));
    ASSERT_TRUE(desktop.cupsd().wait_for_driver("tronkveld"));

    ASSERT_TRUE(desktop.session().request_close(window));
    const json shown = notifications_once_one_is_shown(desktop.session());
    ASSERT_EQ(shown.size(), 1U) << shown;
    EXPECT_EQ(shown[0]["body"],
              "Draait nog op de achtergrond. Start Drukvink opnieuw vanuit je programma\u2019s om "
              "het venster terug te openen; met de rechtermuisknop op Drukvink vind je ook "
              "Stoppen.");
    EXPECT_TRUE(program.running());

    const std::string sample = std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf";
    ASSERT_EQ(desktop.cupsd().run("lp", {"-d", "tronkveld", sample}).exit_code, 0);
    EXPECT_TRUE(desktop.session().wait_for_opened(1));
}

// Everything here starts the real program, which reaches for its release host at start; the
// run stops before the first test unless it is cut off from every network but loopback.
class LoopbackOnly : public ::testing::Environment {
public:
    void SetUp() override {
        if (const std::string problem = loopback_only_problem(); !problem.empty()) {
            FAIL() << problem;
        }
    }
};

}  // namespace
}  // namespace drukvink::test_support

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new drukvink::test_support::LoopbackOnly());
    return RUN_ALL_TESTS();
}
