// A stand-in application on the real GTK shell, for the desktop tests. It builds the tray and
// the status window as the application does, answers the page's commands, and reports every
// call the shell makes into it as one JSON object per line on standard output:
//
//   {"event": "ready", "tray": "ok", "window": "ok"}     set-up done (or the failure texts)
//   {"event": "command", "name": "fit_window", "args": {...}}
//   {"event": "menu", "id": "quit"}   {"event": "tray-activate"}
//   {"event": "close-requested", "label": "status"}   {"event": "exit-requested", "code": 0}
//   {"event": "reply", "to": "<request>", ...}         the answer to one request below
//   {"event": "dialog-answer", "button": "OK" | null}
//
// Requests arrive on standard input, one JSON array per line; a reader thread posts each to
// the main thread. End of input asks the shell to exit with code 0.
//
//   ["emit", event, payload]          ["notify", title, body]
//   ["open-url", url]                 ["open-file", path]
//   ["dialog", kind, title, text, [buttons...]]
//   ["set-menu", [items...]]          items: {"kind", "id", "text", "enabled", "checked"}
//   ["show"] ["hide"] ["focus"]       ["size"]   ["set-size", width, height]
//   ["policy", "regular" | "accessory"]
//   ["answer", command, result]       what request_status answers from now on
//   ["keep-on-close", bool]           whether a close request is refused (and the window hidden)
//   ["exit", code]                    ["ping", value]
//
// Options: --page NAME (the window's page, default status-window.html), --web-app URL (what
// open_web_app opens).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "shell/gtk/gtk_shell.h"

namespace {

using drukvink::Result;
using drukvink::shell::Json;
using drukvink::shell::Menu;
using drukvink::shell::MenuItem;
namespace shell = drukvink::shell;

void report(const Json& line) {
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

Json result_json(const Result<void>& result) {
    if (result) return Json{{"ok", true}};
    return Json{{"ok", false}, {"error", result.error()}};
}

Menu menu_from_json(const Json& items) {
    Menu menu;
    for (const auto& item : items) {
        const std::string kind = item.value("kind", "item");
        menu.push_back(MenuItem{
            .kind = kind == "separator" ? MenuItem::Kind::Separator
                    : kind == "check"   ? MenuItem::Kind::Check
                                        : MenuItem::Kind::Item,
            .id = item.value("id", ""),
            .text = item.value("text", ""),
            .enabled = item.value("enabled", true),
            .checked = item.value("checked", false),
        });
    }
    return menu;
}

// The application's menu, as it reads while the printer starts.
Json start_menu() {
    return Json::parse(R"([
    {"id": "title", "text": "tronkveld Drukvink", "enabled": false},
    {"id": "status", "text": "Opstarten…", "enabled": false},
    {"kind": "separator"},
    {"id": "show-window", "text": "Toon venster"},
    {"id": "open-webapp", "text": "Open Tronkveld"},
    {"kind": "separator"},
    {"kind": "check", "id": "autostart", "text": "Automatisch starten bij inloggen",
     "checked": true},
    {"id": "show-log", "text": "Toon logbestand…"},
    {"kind": "separator"},
    {"id": "quit", "text": "Stoppen"}
])");
}

class FakeApplication {
public:
    FakeApplication(shell::gtk::GtkShell& shell, std::string web_app)
        : shell_(shell), web_app_(std::move(web_app)) {}

    void start(const std::string& page) {
        shell_.set_handlers(handlers());
        register_commands();
        const auto tray =
            shell_.create_tray("main", "tronkveld Drukvink", menu_from_json(start_menu()));
        const auto window = shell_.create_window(shell::WindowSpec{
            .label = "status",
            .page = page,
            .title = "tronkveld Drukvink",
            .width = 480,
            .height = 440,
            .resizable = false,
            .maximizable = false,
            .minimizable = true,
            .visible = false,
            .background = {244, 243, 239},
        });
        report({{"event", "ready"},
                {"tray", tray ? "ok" : tray.error()},
                {"window", window ? "ok" : window.error()}});
    }

    void handle(const Json& request) {
        const std::string what = request.at(0).get<std::string>();
        Json reply{{"event", "reply"}, {"to", what}};
        if (what == "emit") {
            reply.update(result_json(shell_.emit(request.at(1).get<std::string>(), request.at(2))));
        } else if (what == "notify") {
            reply.update(result_json(
                shell_.notify(request.at(1).get<std::string>(), request.at(2).get<std::string>())));
        } else if (what == "open-url") {
            reply.update(result_json(shell_.open_url(request.at(1).get<std::string>())));
        } else if (what == "open-file") {
            reply.update(result_json(shell_.open_file(request.at(1).get<std::string>())));
        } else if (what == "dialog") {
            show_dialog(request);
        } else if (what == "set-menu") {
            reply.update(result_json(shell_.set_tray_menu("main", menu_from_json(request.at(1)))));
        } else if (what == "show") {
            reply.update(result_json(shell_.show_window("status")));
        } else if (what == "hide") {
            reply.update(result_json(shell_.hide_window("status")));
        } else if (what == "focus") {
            reply.update(result_json(shell_.focus_window("status")));
        } else if (what == "size") {
            const auto size = shell_.inner_size("status");
            const auto scale = shell_.scale_factor("status");
            if (size && scale) {
                reply.update({{"width", size->width}, {"height", size->height}, {"scale", *scale}});
            }
        } else if (what == "set-size") {
            reply.update(result_json(shell_.set_inner_size(
                "status", shell::Size{request.at(1).get<double>(), request.at(2).get<double>()})));
        } else if (what == "policy") {
            shell_.set_activation_policy(request.at(1).get<std::string>() == "accessory"
                                             ? shell::ActivationPolicy::Accessory
                                             : shell::ActivationPolicy::Regular);
        } else if (what == "answer") {
            answers_[request.at(1).get<std::string>()] = request.at(2);
        } else if (what == "keep-on-close") {
            keep_on_close_ = request.at(1).get<bool>();
        } else if (what == "exit") {
            shell_.exit(request.at(1).get<int>());
        } else if (what == "ping") {
            reply["value"] = request.at(1);
        }
        report(reply);
    }

private:
    shell::Handlers handlers() {
        return shell::Handlers{
            .on_menu =
                [](const std::string& id) {
                    report({{"event", "menu"}, {"id", id}});
                },
            .on_tray_activate =
                [] {
                    report({{"event", "tray-activate"}});
                },
            .on_close_requested =
                [this](const std::string& label) {
                    report({{"event", "close-requested"}, {"label", label}});
                    if (keep_on_close_) (void)shell_.hide_window(label);
                    return keep_on_close_;
                },
            // As the application does: its own exits go through, the desktop's are refused.
            .on_exit_requested =
                [](std::optional<int> code) {
                    report({{"event", "exit-requested"},
                            {"code", code ? Json(*code) : Json(nullptr)}});
                    return !code.has_value();
                },
        };
    }

    void register_commands() {
        answers_["request_status"] = {{"status", "starting"},
                                      {"message", ""},
                                      {"autostartActive", true},
                                      {"autostartSupported", true}};
        const auto noted = [](const std::string& name, const Json& args) {
            report({{"event", "command"}, {"name", name}, {"args", args}});
        };
        shell_.register_command("request_status", [this, noted](const Json& args) -> Result<Json> {
            noted("request_status", args);
            return answers_["request_status"];
        });
        shell_.register_command("fit_window", [this, noted](const Json& args) -> Result<Json> {
            noted("fit_window", args);
            const auto height = args.find("height");
            if (height == args.end() || !height->is_number()) {
                return drukvink::failure("fit_window needs a numeric height");
            }
            fit_window(height->get<double>());
            return Json(nullptr);
        });
        shell_.register_command("open_web_app", [this, noted](const Json& args) -> Result<Json> {
            noted("open_web_app", args);
            (void)shell_.open_url(web_app_);
            return Json(nullptr);
        });
        shell_.register_command("echo", [noted](const Json& args) -> Result<Json> {
            noted("echo", args);
            return args;
        });
        shell_.register_command("fail", [noted](const Json& args) -> Result<Json> {
            noted("fail", args);
            return drukvink::failure(args.value("text", "failed"));
        });
        shell_.register_command("report", [noted](const Json& args) -> Result<Json> {
            noted("report", args);
            return Json(nullptr);
        });
    }

    // The application's sizing: the content height kept between 300 and 760 pixels, and the
    // window shown the first time the page has measured itself.
    void fit_window(double height) {
        const double target = std::ceil(std::clamp(height, 300.0, 760.0));
        const auto size = shell_.inner_size("status");
        const auto scale = shell_.scale_factor("status");
        if (!size || std::abs(size->height / scale.value_or(1.0) - target) > 1) {
            (void)shell_.set_inner_size("status", shell::Size{480, target});
        }
        if (!revealed_) {
            revealed_ = true;
            (void)shell_.show_window("status");
            (void)shell_.focus_window("status");
            report({{"event", "revealed"}});
        }
    }

    void show_dialog(const Json& request) {
        const std::string kind = request.at(1).get<std::string>();
        shell::Dialog dialog{
            .kind = kind == "error"     ? shell::DialogKind::Error
                    : kind == "warning" ? shell::DialogKind::Warning
                                        : shell::DialogKind::Info,
            .title = request.at(2).get<std::string>(),
            .text = request.at(3).get<std::string>(),
            .buttons = request.at(4).get<std::vector<std::string>>(),
        };
        shell_.show_dialog(dialog, [](std::optional<std::string> button) {
            report(
                {{"event", "dialog-answer"}, {"button", button ? Json(*button) : Json(nullptr)}});
        });
    }

    shell::gtk::GtkShell& shell_;
    std::string web_app_;
    std::map<std::string, Json> answers_;
    bool keep_on_close_ = true;
    bool revealed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::string page = "status-window.html";
    std::string web_app = "https://tronkveld.nl";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--page") page = argv[i + 1];
        if (option == "--web-app") web_app = argv[i + 1];
    }
    // The test pages sit beside the application's own, under the same resource prefix.
    GError* error = nullptr;
    GResource* pages = g_resource_load(DRUKVINK_TEST_PAGES, &error);
    if (pages == nullptr) {
        std::cerr << "test pages: " << error->message << "\n";
        return 1;
    }
    g_resources_register(pages);

    auto created = shell::gtk::GtkShell::create({
        .application_id = "nl.tronkveld.drukvink",
        .application_name = "tronkveld Drukvink",
        .restart = []() -> Result<void> { return {}; },
    });
    if (!created) {
        std::cerr << "shell: " << created.error() << "\n";
        return 1;
    }
    shell::gtk::GtkShell& shell = **created;
    FakeApplication application(shell, web_app);
    application.start(page);

    // Requests come from another thread, as the application's own workers reach the desktop.
    std::atomic<bool> stopping = false;
    std::thread reader([&shell, &application, &stopping] {
        std::string pending;
        while (!stopping) {
            pollfd input{.fd = STDIN_FILENO, .events = POLLIN};
            if (::poll(&input, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                Json request = Json::parse(line, nullptr, false);
                if (request.is_discarded() || !request.is_array() || request.empty()) {
                    std::cerr << "unreadable request: " << line << "\n";
                    continue;
                }
                shell.post(
                    [&application, request = std::move(request)] { application.handle(request); });
            }
        }
        if (!stopping) shell.exit(0);
    });
    const int code = shell.run();
    stopping = true;
    reader.join();
    report({{"event", "exited"}, {"code", code}});
    return code;
}
