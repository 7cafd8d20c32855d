/*
 * Tests for the tray. They cover the twelve fixed entries of `build_tray_menu` and how their text
 * follows the shared status, and how the printer status follows from listening, queue registration
 * and reported problems. They also cover which problem kinds raise dialogs or are only logged, the
 * text cleaning of `clean_dialog_body`, the operation names of `log_ipp_request`, and the dispatch
 * of menu ids in `handle_menu_item`. Changes to `runtime.status()` take effect at once, but menu
 * rebuilds, emitted status events and dialogs come through posted tasks, so tests call
 * `run_posted` before checking them. `SetUp` enables telemetry so that reported problems land
 * where `queued_events` reads them.
 */
#include "app/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dialogs.h"
#include "app/printer_status.h"
#include "app/status_window.h"
#include "support/fake_shell.h"
#include "support/queued_events.h"
#include "support/sandbox.h"

namespace drukvink {
namespace {

using test_support::FakeLoginItem;
using test_support::FakeShell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TrayTest : public ::testing::Test {
protected:
    test_support::TmpSandbox sandbox;
    FakeShell shell;
    FakeLoginItem login;
    // `open-webapp` is expected to open this same base URL in the menu-action test.
    Runtime runtime{shell, login, make_process_config("http://127.0.0.1:9/")};

    void SetUp() override { test_support::enable_telemetry_for_test(); }

    // Flattens each item to "id=text" so one matcher checks order, ids and labels at once;
    // separators, with empty id and text, come out as "=".
    std::vector<std::string> texts(const shell::Menu& menu) {
        std::vector<std::string> out;
        for (const auto& item : menu)
            out.push_back(item.id + "=" + item.text);
        return out;
    }
    // Reads the newest emitted payload under `shell.mutex`, and answers an empty string when
    // nothing has been emitted.
    std::string last_status() {
        std::lock_guard lock(shell.mutex);
        return shell.emitted.empty() ? "" : shell.emitted.back().second.dump();
    }
};

TEST_F(TrayTest, MenuHasTwelveEntriesInOrderForEveryState) {
    struct Case {
        PrinterStatus status;
        bool update_ready;
        bool login_enabled;
        const char* status_line;
        const char* update_text;
    };
    // Each case sets the inputs for one printer status and the two labels it should produce.
    const Case cases[] = {
        {PrinterStatus::Starting, false, false, "Opstarten\u2026", "Controleren op updates"},
        {PrinterStatus::Ready, true, true, "Printer actief", "Update gereed - opnieuw opstarten"},
        {PrinterStatus::Error, false, true, "Probleem - klik voor details",
         "Controleren op updates"},
    };
    for (const Case& c : cases) {
        // Ready needs both listening and a registered queue, and Error comes from a non-empty
        // registration problem; the Starting case sets neither.
        runtime.status().change([&](ShownState& s) {
            s.listening = c.status == PrinterStatus::Ready;
            s.queue_registered = c.status == PrinterStatus::Ready;
            s.registration_problem = c.status == PrinterStatus::Error ? "weg" : "";
            s.update_ready = c.update_ready;
        });
        login.enabled = c.login_enabled;
        const shell::Menu menu = build_tray_menu(runtime);
        EXPECT_THAT(texts(menu),
                    ElementsAre("title=tronkveld Drukvink", std::string("status=") + c.status_line,
                                "=", "show-window=Toon venster", "open-webapp=Open Tronkveld", "=",
                                "reregister=Printer opnieuw registreren",
                                std::string("update=") + c.update_text,
                                "autostart=Automatisch starten bij inloggen",
                                "show-log=Toon logbestand\u2026", "=", "quit=Stoppen"));
        // The title and status line are shown but cannot be picked; index 8 is the autostart check
        // item, whose mark follows the login item.
        EXPECT_FALSE(menu[0].enabled);
        EXPECT_FALSE(menu[1].enabled);
        EXPECT_TRUE(menu[3].enabled);
        EXPECT_EQ(menu[2].kind, shell::MenuItem::Kind::Separator);
        EXPECT_EQ(menu[8].kind, shell::MenuItem::Kind::Check);
        EXPECT_EQ(menu[8].checked, c.login_enabled);
    }
    // A login item that cannot be asked counts as off.
    login.enabled = true;
    // With a query error the item is unchecked even though `enabled` is true.
    login.query_error = "no answer";
    EXPECT_FALSE(build_tray_menu(runtime)[8].checked);
}

TEST_F(TrayTest, ReadyThenLaterFailuresOnlyLogged) {
    ASSERT_TRUE(create_tray_icon(runtime).has_value());
    EXPECT_EQ(shell.tray_tooltip, "tronkveld Drukvink");
    ::testing::internal::CaptureStderr();
    // An empty result reports a registration that succeeded; together with `mark_printer_ready` it
    // makes the printer ready.
    report_queue_registration(runtime, {});
    mark_printer_ready(runtime, 6310);
    shell.run_posted();
    EXPECT_EQ((*shell.tray_menu)[1].text, "Printer actief");
    EXPECT_EQ(
        last_status(),
        R"({"status":"ready","message":"","autostartActive":false,"autostartSupported":true,"trayShown":true})");

    // A Request problem after the printer is ready is logged but changes nothing shown.
    report_printer_problem(runtime, ipp::IppErrorKind::Request, "Body lezen mislukt: eof");
    shell.run_posted();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(" IPP server luistert op poort 6310 (IPv4 + IPv6)\n"));
    EXPECT_THAT(log, HasSubstr(" IPP serverfout: Body lezen mislukt: eof\n"));
    EXPECT_EQ(runtime.status().now().status, PrinterStatus::Ready);
    // Still one event and no dialog: the later problem emitted nothing.
    EXPECT_EQ(shell.emitted.size(), 1u);
    EXPECT_TRUE(shell.dialogs.empty());
}

TEST_F(TrayTest, APrintTheServiceCouldNotTakeOrFinishIsToldAsAFailedPrint) {
    ASSERT_TRUE(create_tray_icon(runtime).has_value());
    report_queue_registration(runtime, {});
    mark_printer_ready(runtime, 6310);
    struct Case {
        ipp::IppErrorKind kind;
        const char* message;
        const char* told;  // nullptr: not one of the user's prints
    };
    // Busy and Expired replace the message with a fixed text, Spool keeps the message and adds the
    // advice to print again, and Refused and Request show no dialog.
    const std::vector<Case> cases = {
        {ipp::IppErrorKind::Busy, "Printopdracht 4 geweigerd: vol",
         "Drukvink kon een printopdracht niet aannemen: er kwamen te veel printopdrachten "
         "tegelijk binnen. Print het document opnieuw."},
        {ipp::IppErrorKind::Expired, "Printopdracht 5 afgebroken: stil",
         "Een printopdracht is afgebroken: het document kwam niet binnen. Print het document "
         "opnieuw."},
        {ipp::IppErrorKind::Spool, "Printbestand schrijven mislukt: vol",
         "Printbestand schrijven mislukt: vol. Print het document opnieuw."},
        {ipp::IppErrorKind::Refused, "Printopdracht van een ander account geweigerd", nullptr},
        {ipp::IppErrorKind::Request, "Body lezen mislukt: eof", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Cleared each round so the size check counts only this case's dialog.
        shell.dialogs.clear();
        report_printer_problem(runtime, c.kind, c.message);
        shell.run_posted();
        // None of these kinds takes the printer out of Ready.
        EXPECT_EQ(runtime.status().now().status, PrinterStatus::Ready);
        if (c.told == nullptr) {
            EXPECT_TRUE(shell.dialogs.empty());
            continue;
        }
        ASSERT_EQ(shell.dialogs.size(), 1u);
        EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Uploadfout");
        EXPECT_EQ(shell.dialogs[0].dialog.text, c.told);
    }
}

TEST_F(TrayTest, ThePrinterIsActiveOnlyWithTheQueueRegistered) {
    ASSERT_TRUE(create_tray_icon(runtime).has_value());
    // Listening alone is not enough: no program can print yet.
    mark_printer_ready(runtime, 6310);
    shell.run_posted();
    EXPECT_EQ(runtime.status().now().status, PrinterStatus::Starting);
    EXPECT_NE((*shell.tray_menu)[1].text, "Printer actief");

    report_queue_registration(runtime, failure("lpadmin: Forbidden"));
    shell.run_posted();
    EXPECT_EQ(runtime.status().now().status, PrinterStatus::Error);
    // The registration failure's text gets the "Printer niet geregistreerd: " prefix as the status
    // message.
    EXPECT_EQ(runtime.status().now().message, "Printer niet geregistreerd: lpadmin: Forbidden");
    EXPECT_EQ((*shell.tray_menu)[1].text, "Probleem - klik voor details");
    EXPECT_EQ(shell.emitted.back().second["status"], "error");

    // A later registration that succeeds makes it ready.
    report_queue_registration(runtime, {});
    shell.run_posted();
    EXPECT_EQ(runtime.status().now().status, PrinterStatus::Ready);
    EXPECT_EQ(runtime.status().now().message, "");
    EXPECT_EQ((*shell.tray_menu)[1].text, "Printer actief");
    EXPECT_TRUE(shell.dialogs.empty());
}

TEST_F(TrayTest, StartFailureShowsErrorEveryTime) {
    ASSERT_TRUE(create_tray_icon(runtime).has_value());
    // Before the printer is ready each problem, even the Request kind that a ready printer only
    // logs, is shown: three problems give three dialogs and the status message of the last one.
    report_printer_problem(runtime, ipp::IppErrorKind::Startup,
                           "Poort 6310 bezet of geblokkeerd: Address already in use");
    report_printer_problem(runtime, ipp::IppErrorKind::Spool, "tweede");
    report_printer_problem(runtime, ipp::IppErrorKind::Request, "derde");
    shell.run_posted();
    // Every problem is recorded with the code of its kind and an empty details object.
    std::vector<std::string> recorded;
    // Each recorded event is flattened to code, message and the dumped meta object, so one matcher
    // checks all three.
    for (const auto& event : test_support::queued_events("error")) {
        recorded.push_back(event["code"].get<std::string>() + "=" +
                           event["message"].get<std::string>() + event["meta"].dump());
    }
    EXPECT_THAT(recorded,
                ElementsAre("ipp.startup=Poort 6310 bezet of geblokkeerd: Address already in use{}",
                            "print.failed_spool=tweede{}", "ipp.request=derde{}"));
    EXPECT_EQ((*shell.tray_menu)[1].text, "Probleem - klik voor details");
    EXPECT_EQ(runtime.status().now().message, "derde");
    ASSERT_EQ(shell.dialogs.size(), 3u);
    EXPECT_EQ(shell.dialogs[0].dialog.kind, shell::DialogKind::Error);
    EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Fout");
    EXPECT_EQ(shell.dialogs[0].dialog.text,
              "De printserver kon niet starten: Poort 6310 bezet of geblokkeerd: Address already "
              "in use");
    EXPECT_THAT(shell.dialogs[0].dialog.buttons, ElementsAre("OK"));
    // Each event carries the status as it is when it goes out: the page ends on the last one.
    ASSERT_FALSE(shell.emitted.empty());
    EXPECT_EQ(shell.emitted.back().second["message"], "derde");

    // A listener that comes up after all clears the problem.
    report_queue_registration(runtime, {});
    mark_printer_ready(runtime, 6310);
    shell.run_posted();
    EXPECT_EQ(runtime.status().now().status, PrinterStatus::Ready);
    EXPECT_EQ(runtime.status().now().message, "");
}

TEST_F(TrayTest, FailedMenuRebuildKeepsTheOldMenu) {
    ASSERT_TRUE(create_tray_icon(runtime).has_value());
    // From here on rebuilding the tray menu fails with this text.
    shell.fail_tray = "menu kapot";
    runtime.status().change([](ShownState& s) { s.update_ready = true; });
    ::testing::internal::CaptureStderr();
    refresh_tray_menu(runtime);
    shell.run_posted();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(" Traymenu bijwerken mislukt: menu kapot\n"));
    // Index 7 is the update item; it keeps its old label although `update_ready` is now true.
    EXPECT_EQ((*shell.tray_menu)[7].text, "Controleren op updates");
}

TEST(DialogBody, IsCleanedFoldedAndShortened) {
    // Tags are removed and whitespace and control characters, including a multi-byte one, fold
    // into single spaces with the ends trimmed. A body that is empty or only a tag becomes
    // "Onbekende fout", a byte that is not valid UTF-8 becomes the replacement character, and more
    // than 400 characters are cut to 400 plus an ellipsis.
    const std::pair<std::string, std::string> cases[] = {
        {"<b>een</b>\ttwee\ndrie", "een twee drie"},
        {"", "Onbekende fout"},
        {"<html>", "Onbekende fout"},
        {"  a\x01"
         "b\x7f"
         "c\xc2\x85"
         "d  ",
         "a b c d"},
        {"x > y", "x y"},
        {"kapot \xff bestand", "kapot \xef\xbf\xbd bestand"},
        {std::string(401, 'a'), std::string(400, 'a') + "\u2026"},
        {std::string(400, 'a'), std::string(400, 'a')},
        {std::string(200, 'a') + std::string(201, 'e'),
         std::string(200, 'a') + std::string(200, 'e') + "\u2026"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(clean_dialog_body(body), expected) << body.substr(0, 40);
    }
    // Characters, not bytes, are counted.
    std::string accents;
    for (int i = 0; i < 401; ++i)
        accents += "\xc3\xa9";
    // 401 two-byte letters are 802 bytes; the cut keeps 400 characters, which are 800 bytes, and
    // then adds the ellipsis.
    EXPECT_EQ(clean_dialog_body(accents), accents.substr(0, 800) + "\u2026");
}

TEST(IppRequestLog, NamesTheOperation) {
    // The code is printed as four lowercase hex digits; only Print-Job and Get-Printer-Attributes
    // are named, and any other code reads "onbekend".
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0002, "op=0x0002 (Print-Job) bytes=123"},
        {0x000B, "op=0x000b (Get-Printer-Attributes) bytes=123"},
        {0x0003, "op=0x0003 (onbekend) bytes=123"},
        {0x4002, "op=0x4002 (onbekend) bytes=123"},
    };
    test_support::TmpSandbox sandbox;
    for (const auto& [operation, text] : cases) {
        ::testing::internal::CaptureStderr();
        log_ipp_request(operation, 123);
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    ::testing::EndsWith(std::string(" IPP request ontvangen: ") + text + "\n"));
    }
}

TEST_F(TrayTest, MenuItemsReachTheirActions) {
    std::vector<std::string> called;
    Runtime wired{shell,
                  login,
                  make_process_config("http://127.0.0.1:9/"),
                  {.menu_actions = {.reregister = [&] { called.push_back("reregister"); },
                                    .update = [&] { called.push_back("update"); },
                                    .toggle_autostart = [&] { called.push_back("autostart"); },
                                    .quit = [&] { called.push_back("quit"); }}}};
    // Only the four ids with actions call anything; "title" and "bogus" are ignored.
    for (const char* id : {"reregister", "update", "autostart", "quit", "title", "bogus"}) {
        handle_menu_item(wired, id);
    }
    EXPECT_THAT(called, ElementsAre("reregister", "update", "autostart", "quit"));

    handle_menu_item(runtime, "open-webapp");
    handle_menu_item(runtime, "show-log");
    EXPECT_THAT(shell.opened_urls, ElementsAre("http://127.0.0.1:9/"));
    // `show-log` opens the log file inside the sandbox's data directory.
    EXPECT_THAT(shell.opened_files, ElementsAre(sandbox.path() / "drukvink.log"));
    handle_menu_item(runtime, "show-window");
    EXPECT_TRUE(shell.window.has_value());
}

}  // namespace
}  // namespace drukvink
