/*
 * GoogleTest cases for the status page, run against the fake bridge. Each StatusPageTest loads a
 * fresh page in SetUp, then answers the page's calls or emits "tronkveld:status" events and
 * compares what is rendered, read through scripts evaluated in the page. Expected looks are built
 * by merge-patching changes onto kReadyLook, so each case lists only what differs from the ready
 * state. Parameterised suites cover the status payloads and the three outcomes of a retry.
 * ReducedMotionTest turns GTK's animations off before its page exists, and the height tests
 * compare the fit_window reports with the laid-out content bottom.
 */
#include "ui/status_page.h"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace drukvink::test_support {
namespace {

using nlohmann::json;

// What the user sees of the status: the texts, the dot's classes, colour and pulse, and which
// of the hint, the warning and the retry button take up room on the page.
constexpr const char* kVisibleState = R"js((() => {
    const byId = (id) => document.getElementById(id);
    const rendered = (id) => byId(id).getClientRects().length > 0;
    const dot = getComputedStyle(byId("status-dot"));
    return {
        label: byId("status-label").textContent,
        detail: byId("status-detail").textContent,
        dotClass: byId("status-dot").className,
        dotColour: dot.backgroundColor,
        pulse: dot.animationName === "none" ? "none" : dot.animationDuration,
        hint: rendered("hint"),
        warning: rendered("warning"),
        retry: rendered("retry-autostart"),
    };
})())js";

// Compared with kRetryIdle and kRetryBusy below.
constexpr const char* kRetryButton = R"js((() => {
    const button = document.getElementById("retry-autostart");
    return { text: button.textContent, disabled: button.disabled };
})())js";

// The laid-out bottom of the page's content: the footer's bottom edge plus the body's bottom
// padding, measured independently of how the page computes what it reports.
constexpr const char* kContentBottom =
    "document.querySelector('footer').getBoundingClientRect().bottom + "
    "parseFloat(getComputedStyle(document.body).paddingBottom)";

// The look before any answer: the hint is shown, and the warning and retry button are not. Colours
// are in getComputedStyle's rgb() form.
const json kReadyLook = {
    {"label", "Printer actief"}, {"detail", "Klaar om print-opdrachten te ontvangen."},
    {"dotClass", "dot"},         {"dotColour", "rgb(10, 122, 74)"},
    {"pulse", "1.8s"},           {"hint", true},
    {"warning", false},          {"retry", false},
};

const json kRetryIdle = {{"text", "Automatisch starten opnieuw proberen"}, {"disabled", false}};
const json kRetryBusy = {{"text", "Bezig..."}, {"disabled", true}};

// autostart_supported defaults to true, as in most cases.
json status_payload(const std::string& status, const std::string& message, bool autostart_active,
                    bool autostart_supported = true) {
    return {{"status", status},
            {"message", message},
            {"autostartActive", autostart_active},
            {"autostartSupported", autostart_supported}};
}

// merge_patch replaces only the given keys. Example: look({{"pulse", "none"}}) is kReadyLook with
// only pulse changed.
json look(const json& changes) {
    json expected = kReadyLook;
    expected.merge_patch(changes);
    return expected;
}

class StatusPageTest : public ::testing::Test {
protected:
    // Each test starts with the page's request_status call and first fit_window call still
    // pending.
    void SetUp() override { page_.load(); }

    json visible_state() { return page_.eval(kVisibleState); }

    // The heights of every fit_window call so far.
    std::vector<double> fit_heights() {
        std::vector<double> heights;
        for (const auto& args : page_.calls_of("fit_window"))
            heights.push_back(args.at("height").get<double>());
        return heights;
    }

    // Waits for a fit_window call beyond the first `known` ones and returns its height.
    double next_fit_height(std::size_t known) {
        // Counts the calls inside the page, so the wait needs nothing from this side. Example:
        // with known = 1, this waits for the second fit_window call and returns its height.
        const std::string condition =
            "drukvinkTest.calls.filter(c => c.command === 'fit_window').length > " +
            std::to_string(known);
        if (!page_.wait_until(condition)) throw PageError("no new fit_window call");
        return fit_heights().back();
    }

    StatusPage page_;
};

TEST_F(StatusPageTest, ShowsTheReadyLookAndEveryTextBeforeAnyAnswer) {
    EXPECT_EQ(visible_state(), kReadyLook);
    // Whitespace is collapsed, so line breaks in the markup do not matter. The route's middle span
    // is empty.
    const json texts = page_.eval(R"js((() => {
        const text = (selector) =>
            document.querySelector(selector).textContent.replace(/\s+/g, " ").trim();
        return {
            title: document.title,
            language: document.documentElement.lang,
            wordmark: text(".wordmark"),
            route: [...document.querySelectorAll(".route > span")].map((s) => s.textContent),
            hint: text("#hint"),
            hintBold: text("#hint strong"),
            warningTitle: text(".warning-title"),
            warning: text("#warning"),
            openButton: text("#open-web-app"),
            retryButton: text("#retry-autostart"),
            footer: text("footer"),
            panelRole: document.getElementById("status-panel").getAttribute("role"),
            panelLive: document.getElementById("status-panel").getAttribute("aria-live"),
            background: getComputedStyle(document.body).backgroundColor,
        };
    })())js");
    const json expected = {
        {"title", "tronkveld Drukvink"},
        {"language", "nl"},
        {"wordmark", "tronkveld"},
        {"route", {"Drukvink", "", "Virtuele printer"}},
        {"hint",
         "Houd dit venster open. Zo blijft tronkveld beschikbaar als printer in al je "
         "programma\u2019s."},
        {"hintBold", "Houd dit venster open."},
        {"warningTitle", "Automatisch starten lukt niet op deze computer."},
        {"warning",
         "Automatisch starten lukt niet op deze computer. Open Drukvink handmatig telkens als "
         "je je computer aanzet, anders werkt printen via tronkveld niet."},
        {"openButton", "Open tronkveld"},
        {"retryButton", "Automatisch starten opnieuw proberen"},
        {"footer", "Sluit het venster om Drukvink op de achtergrond te laten draaien."},
        {"panelRole", "status"},
        {"panelLive", "polite"},
        {"background", "rgb(244, 243, 239)"},
    };
    EXPECT_EQ(texts, expected);
}

TEST_F(StatusPageTest, LoadsItsFontsAndBrandMarkUnderTheContentSecurityPolicy) {
    ASSERT_TRUE(page_.wait_until("document.fonts.status === 'loaded'"));
    // Exactly these two faces, each loaded, and no others.
    EXPECT_EQ(page_.eval("[...document.fonts].map((f) => [f.family, f.weight, f.status])"),
              json({{"Schibsted Grotesk", "700", "loaded"}, {"Fragment Mono", "400", "loaded"}}));
    EXPECT_EQ(page_.eval("document.fonts.check('700 20px \"Schibsted Grotesk\"') && "
                         "document.fonts.check('10.5px \"Fragment Mono\"')"),
              true);
    // A loaded 32 by 32 image shows the brand mark was served through the app scheme.
    EXPECT_EQ(page_.eval("(() => { const img = document.querySelector('.brand-mark');"
                         " return [img.complete, img.naturalWidth, img.naturalHeight]; })()"),
              json({true, 32, 32}));
    // Nothing has been blocked so far.
    EXPECT_EQ(page_.eval("drukvinkTest.violations"), json::array());

    // The policy is really in force: an inline script added now is refused and reported.
    page_.eval(
        "(() => { const s = document.createElement('script');"
        " s.textContent = 'window.inlineRan = true'; document.body.append(s); })()");
    // The violation event comes later, so it is awaited before checking that the script never ran.
    ASSERT_TRUE(page_.wait_until("drukvinkTest.violations.length > 0"));
    EXPECT_EQ(page_.eval("window.inlineRan === undefined"), true);
}

TEST_F(StatusPageTest, AsksForItsStatusOnceAndShowsTheAnswer) {
    // Exactly one request_status call, with an empty arguments object.
    ASSERT_EQ(page_.calls_of("request_status"), json::array({json::object()}));
    const std::size_t known = fit_heights().size();
    page_.resolve(page_.last_call_of("request_status"),
                  status_payload("error", "De printerpoort is bezet.", false));
    // The warning that the answer brings changes the height, so a new fit shows it was applied.
    next_fit_height(known);
    EXPECT_EQ(visible_state(), look({{"label", "Probleem"},
                                     {"detail", "De printerpoort is bezet."},
                                     {"dotClass", "dot error"},
                                     {"dotColour", "rgb(194, 5, 16)"},
                                     {"pulse", "none"},
                                     {"hint", false},
                                     {"warning", true},
                                     {"retry", true}}));

    // Later events and the size changes they cause never ask again: the warning goes, the
    // window is fitted anew, and still only the first request was made.
    const std::size_t fitted = fit_heights().size();
    page_.emit("tronkveld:status", status_payload("ready", "", true));
    next_fit_height(fitted);
    EXPECT_EQ(page_.calls_of("request_status").size(), 1u);
}

TEST_F(StatusPageTest, KeepsTheInitialLookWhenTheStatusRequestFails) {
    // The page keeps the initial look when its only request is refused.
    page_.reject(page_.last_call_of("request_status"), "de opdracht is niet toegestaan");
    // The rejection's handlers run before the next evaluation, so this sees their effect.
    EXPECT_EQ(visible_state(), kReadyLook);

    // Events still update the page after the rejection.
    page_.emit("tronkveld:status", status_payload("starting", "", true));
    EXPECT_EQ(visible_state()["label"], "Opstarten...");
}

// The name is used both for the test name and by PrintTo.
struct PayloadCase {
    const char* name;
    json payload;
    json expected;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(const PayloadCase& payload_case, std::ostream* out) {
    *out << payload_case.name;
}

class StatusPayloadTest : public StatusPageTest,
                          public ::testing::WithParamInterface<PayloadCase> {};

// Each payload follows an earlier one (starting, with a message, auto-start off), so whatever
// it fails to replace shows.
TEST_P(StatusPayloadTest, ReplacesTheWholeLook) {
    // This earlier payload sets every field away from the ready state, so a field the tested
    // payload leaves alone shows up in the comparison.
    page_.emit("tronkveld:status", status_payload("starting", "Vorige melding", false));
    page_.emit("tronkveld:status", GetParam().payload);
    EXPECT_EQ(visible_state(), GetParam().expected);
}

// The case names become test names, so they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Payloads, StatusPayloadTest,
    ::testing::Values(
        PayloadCase{"Ready", status_payload("ready", "", true), kReadyLook},
        PayloadCase{"Starting", status_payload("starting", "", true),
                    look({{"label", "Opstarten..."},
                          {"detail", "De printserver wordt gestart."},
                          {"dotClass", "dot starting"},
                          {"dotColour", "rgb(154, 90, 0)"},
                          {"pulse", "1.05s"}})},
        PayloadCase{"ErrorWithoutMessage", status_payload("error", "", true),
                    look({{"label", "Probleem"},
                          {"detail", "De printserver kon niet starten."},
                          {"dotClass", "dot error"},
                          {"dotColour", "rgb(194, 5, 16)"},
                          {"pulse", "none"}})},
        PayloadCase{"ErrorWithMessage",
                    status_payload("error", "Poort 6310 is al in gebruik.", true),
                    look({{"label", "Probleem"},
                          {"detail", "Poort 6310 is al in gebruik."},
                          {"dotClass", "dot error"},
                          {"dotColour", "rgb(194, 5, 16)"},
                          {"pulse", "none"}})},
        PayloadCase{"ReadyWithMessage",
                    status_payload("ready", "De printer kon niet worden aangemeld.", true),
                    look({{"detail", "De printer kon niet worden aangemeld."}})},
        PayloadCase{"UnknownStatusLooksReady", status_payload("paused", "", true),
                    look({{"dotClass", "dot paused"}})},
        PayloadCase{"AutostartInactive", status_payload("ready", "", false, true),
                    look({{"hint", false}, {"warning", true}, {"retry", true}})},
        PayloadCase{"AutostartInactiveAndUnsupported", status_payload("ready", "", false, false),
                    look({{"hint", false}, {"warning", true}, {"retry", false}})}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

// Turns GTK's animations off for the life of the object, which WebKitGTK reports to pages as
// a preference for reduced motion.
class ReducedMotion {
public:
    // The settings are shared by the whole process. The destructor sets animations back on, so
    // later tests are not affected.
    ReducedMotion() { set(FALSE); }
    ~ReducedMotion() { set(TRUE); }

private:
    static void set(gboolean animations) {
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", animations, nullptr);
    }
};

// Members are built in declaration order, so animations are off before the page exists. The page
// is also destroyed before they come back on. Loading is left to the test.
class ReducedMotionTest : public ::testing::Test {
protected:
    ReducedMotion reduced_motion_;
    StatusPage page_;
};

TEST_F(ReducedMotionTest, DotNeverPulses) {
    page_.load();
    ASSERT_EQ(page_.eval("matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
    // Neither status may pulse when reduced motion is preferred.
    for (const char* status : {"ready", "starting"}) {
        page_.emit("tronkveld:status", status_payload(status, "", true));
        EXPECT_EQ(page_.eval(kVisibleState)["pulse"], "none") << status;
    }
}

// The pulse runs while the window is the active one and rests once another window has the
// focus; a desktop without a tray gets a line on where to find the program again.
TEST_F(StatusPageTest, ThePulseRestsAsideAndNoTrayIsSaid) {
    page_.emit("tronkveld:status", status_payload("ready", "", true));
    EXPECT_EQ(page_.eval(kVisibleState)["pulse"], "1.8s");
    // The comma expression makes the evaluation end in a plain true.
    page_.eval("window.dispatchEvent(new Event('blur')), true");
    EXPECT_EQ(page_.eval(kVisibleState)["pulse"], "none");
    page_.eval("window.dispatchEvent(new Event('focus')), true");
    EXPECT_EQ(page_.eval(kVisibleState)["pulse"], "1.8s");

    const char* no_tray_shown = "!document.getElementById('no-tray').hidden";
    EXPECT_EQ(page_.eval(no_tray_shown), false);
    json without_tray = status_payload("ready", "", true);
    // After this, a payload without trayShown hides the line again, so a missing field counts as a
    // shown tray.
    without_tray["trayShown"] = false;
    page_.emit("tronkveld:status", without_tray);
    EXPECT_EQ(page_.eval(no_tray_shown), true);
    page_.emit("tronkveld:status", status_payload("ready", "", true));
    EXPECT_EQ(page_.eval(no_tray_shown), false);
}

TEST_F(StatusPageTest, PrimaryButtonOpensTheWebApp) {
    page_.click("open-web-app");
    EXPECT_EQ(page_.calls_of("open_web_app"), json::array({json::object()}));
    // Settling the call leaves nothing pending. The primary button must not touch auto-start.
    page_.resolve(page_.last_call_of("open_web_app"), nullptr);
    EXPECT_TRUE(page_.calls_of("retry_autostart").empty());
}

// The three ways the retry call can end: resolved true, resolved false, or rejected.
enum class Outcome { Succeeds, StillRefused, Fails };

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Succeeds:
            return "Succeeds";
        case Outcome::StillRefused:
            return "StillRefused";
        case Outcome::Fails:
            return "Fails";
    }
    // Reached only for values outside the enumerators.
    return "Unknown";
}

// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(Outcome outcome, std::ostream* out) {
    *out << outcome_name(outcome);
}

class RetryTest : public StatusPageTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(RetryTest, ButtonIsBusyUntilTheAnswerAndCannotBeClickedTwice) {
    // Auto-start is inactive, so the retry button is shown.
    page_.emit("tronkveld:status", status_payload("ready", "", false));
    ASSERT_EQ(page_.eval(kRetryButton), kRetryIdle);

    page_.click("retry-autostart");
    EXPECT_EQ(page_.eval(kRetryButton), kRetryBusy);
    // A second click on the disabled button sends nothing, so there is still one call.
    page_.click("retry-autostart");
    ASSERT_EQ(page_.calls_of("retry_autostart"), json::array({json::object()}));

    const std::size_t call = page_.last_call_of("retry_autostart");
    switch (GetParam()) {
        case Outcome::Succeeds:
            page_.resolve(call, true);
            break;
        case Outcome::StillRefused:
            page_.resolve(call, false);
            break;
        case Outcome::Fails:
            page_.reject(call, "aanmeldonderdeel niet bereikbaar");
            break;
    }
    // The button comes back only after the promise settles, so this waits for it. The idle text
    // returns whatever the outcome.
    ASSERT_TRUE(page_.wait_until("!document.getElementById('retry-autostart').disabled"));
    EXPECT_EQ(page_.eval(kRetryButton), kRetryIdle);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RetryTest,
                         ::testing::Values(Outcome::Succeeds, Outcome::StillRefused,
                                           Outcome::Fails),
                         [](const ::testing::TestParamInfo<Outcome>& info) -> std::string {
                             return outcome_name(info.param);
                         });

TEST_F(StatusPageTest, ReportsItsContentHeightAsTheWarningComesAndGoes) {
    // Once the fonts are in, the height no longer moves on its own.
    ASSERT_TRUE(page_.wait_until("document.fonts.status === 'loaded'"));
    // Loading the fonts can move the height, so the test waits until the last report is within
    // half a pixel of the measured bottom.
    ASSERT_TRUE(page_.wait_until(
        "Math.abs(drukvinkTest.calls.filter(c => c.command === 'fit_window').at(-1).args.height"
        " - (" +
        std::string(kContentBottom) + ")) < 0.5"));
    const json first_call = page_.calls_of("fit_window").front();
    // A fit_window call carries only its height.
    ASSERT_TRUE(first_call.is_object() && first_call.size() == 1 &&
                first_call.at("height").is_number())
        << first_call;
    const double plain = fit_heights().back();

    // A refused fit does not stop the next one.
    page_.reject(page_.last_call_of("fit_window"), "geen venster");

    // The next fit comes even though the previous one was rejected.
    std::size_t known = fit_heights().size();
    page_.emit("tronkveld:status", status_payload("ready", "", false));
    const double with_warning = next_fit_height(known);
    EXPECT_GT(with_warning, plain);
    EXPECT_NEAR(with_warning, page_.eval(kContentBottom).get<double>(), 0.5);

    // A window of the reported height shows everything without scrolling.
    page_.resize(static_cast<int>(std::ceil(with_warning)));
    // The content fits in the viewport without a scrollbar.
    EXPECT_EQ(page_.eval("document.documentElement.scrollHeight <= window.innerHeight"), true);

    // Now the viewport is taller than the content without the warning; the page still asks
    // for its content's height, so the window can shrink back.
    known = fit_heights().size();
    // Removing the warning asks for the smaller height again, within half a pixel of the first
    // one.
    page_.emit("tronkveld:status", status_payload("ready", "", true));
    EXPECT_NEAR(next_fit_height(known), plain, 0.5);
}

}  // namespace
}  // namespace drukvink::test_support
