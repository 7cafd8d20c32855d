/*
 * Builds and tears down a private desktop for tests. start creates the sandbox directories, brings
 * up an Xvfb display held open by a connection of its own, launches a dbus-daemon from a generated
 * config, installs a default-handler script and, unless told otherwise, a tray watcher.
 * environment() points child processes at all of these, and the bus address it carries is only
 * known once start_bus has read it. Bus queries for tray items, dbusmenu layouts and events, and
 * the mock notification daemon's recorded calls all go through `call`, which yields a null pointer
 * on any failure. Window queries run xdotool through run_tool or use Xlib directly.
 */
#include "gtk/desktop_session.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>
#include <gio/gio.h>

namespace drukvink::test_support {

namespace {

using nlohmann::json;

// Every synchronous bus call gives up after five seconds, so one hung peer cannot stall a polling
// loop for longer than that.
constexpr int kCallTimeoutMs = 5000;

// A bus configuration with no service directories, so nothing on the developer's machine is
// ever started by activation (a real notification daemon, for instance).
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <servicedir>@SERVICES@</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Replaces every occurrence of the marker, for example each @SOCKET@ in kBusConfig with the socket
// path.
std::string replaced(std::string text, const std::string& marker, const std::string& value) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), value);
    }
    return text;
}

// Deleter so that bus replies are released when their VariantPtr goes out of scope, including on
// early returns.
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A synchronous call on the bus; none when it failed.
VariantPtr call(GDBusConnection* bus, const std::string& name, const std::string& path,
                const char* interface, const char* method, GVariant* parameters,
                const char* reply_type) {
    // bus() returns null while no address is known; that case yields an empty result instead of a
    // call on a null connection.
    if (bus == nullptr) return nullptr;
    GError* error = nullptr;
    // With a reply type, GDBus rejects a reply of any other type as an error. With none, the reply
    // is not checked.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, parameters,
                                    reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // The error text is dropped; callers only learn of failure through the null reply.
    if (error != nullptr) g_error_free(error);
    return VariantPtr(reply);
}

// A failed query counts as "not owned", so pollers simply try again.
bool has_owner(GDBusConnection* bus, const char* name) {
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", name), "(b)");
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

// Splits "<bus name><object path>" at the first slash. For example, ":1.42/org/x" gives {":1.42",
// "/org/x"}. A bare name gets the path /StatusNotifierItem.
std::pair<std::string, std::string> split_item(const std::string& item) {
    const std::size_t slash = item.find('/');
    if (slash == std::string::npos) return {item, "/StatusNotifierItem"};
    return {item.substr(0, slash), item.substr(slash)};
}

// Strings and object paths come back raw. Anything else is printed without type annotations, so a
// uint32 of 5 reads as "5".
std::string variant_text(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        return g_variant_get_string(value, nullptr);
    }
    gchar* printed = g_variant_print(value, FALSE);
    std::string text = printed;
    g_free(printed);
    return text;
}

// One entry of a dbusmenu layout: (id, properties, children).
json menu_entry(GVariant* entry) {
    // These defaults stand for every property the entry does not send, so each entry has the same
    // keys.
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(entry, "(i@a{sv}@av)", &id, &properties, &children);
    json read{{"id", id},          {"type", "standard"}, {"label", ""},    {"enabled", true},
              {"toggle-type", ""}, {"toggle-state", -1}, {"visible", true}};
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, but each value is a new reference and is released
    // at the end of the loop.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string name = key;
        // Properties other than these are skipped.
        if (name == "type" || name == "label" || name == "toggle-type") {
            read[name] = variant_text(value);
        } else if (name == "enabled" || name == "visible") {
            read[name] = g_variant_get_boolean(value) != FALSE;
        } else if (name == "toggle-state") {
            read[name] = g_variant_get_int32(value);
        }
        g_variant_unref(value);
    }
    // Both were taken with "@", so they are owned references. Children are not walked, so only one
    // level of the menu is read.
    g_variant_unref(properties);
    g_variant_unref(children);
    return read;
}

}  // namespace

// The bus connection is closed while its daemon still runs, and the X connection is closed before
// Xvfb stops.
DesktopSession::~DesktopSession() {
    if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    notification_daemon_.stop();
    watcher_.stop();
    bus_daemon_.stop();
    if (display_ != nullptr) XCloseDisplay(display_);
    xvfb_.stop();
}

// Brings pieces up in order and returns the first failure's message. Pieces started before a
// failure are stopped by the destructor.
std::string DesktopSession::start(Tray tray) {
    for (const char* dir : {"runtime", "data/applications", "config", "config-dirs", "cache",
                            "home", "bus-services", "bin"}) {
        std::filesystem::create_directories(sandbox_ / dir);
    }
    // The runtime directory must be private to its user, as the desktop's own is.
    ::chmod((sandbox_ / "runtime").c_str(), 0700);
    // xvfb_.start() returns an expected-like value whose error() holds the message.
    if (auto started = xvfb_.start(); !started) return started.error();
    // A connection of our own, held for the session's life: the display takes clients before
    // the program comes, and the server never resets itself when the program's last
    // connection closes.
    if (!eventually([this] {
            display_ = XOpenDisplay(xvfb_.display_name().c_str());
            return display_ != nullptr;
        })) {
        return "the display " + xvfb_.display_name() + " takes no connections";
    }
    // The bus must come first: environment(), used for the watcher, carries the bus address that
    // start_bus reads.
    if (auto failed = start_bus(); !failed.empty()) return failed;
    prepare_default_handler();

    // Tray::Absent starts no watcher, so the program finds no StatusNotifier watcher on the bus.
    if (tray == Tray::Absent) return {};
    if (auto failed = watcher_.start({.argv = {DRUKVINK_TEST_PYTHON, DRUKVINK_TEST_WATCHER},
                                      .environment = environment(),
                                      .pipe_stdout = true});
        !failed.empty()) {
        return "the tray watcher did not start: " + failed;
    }
    // The watcher writes "ready" on its standard output once it is up. Any other line, or none
    // before the time-out, counts as failure.
    if (watcher_.read_line(kTimeout) != "ready") return "the tray watcher did not come up";
    return {};
}

std::string DesktopSession::start_bus() {
    const auto socket = sandbox_ / "bus";
    // Fills in the socket path and the empty bus-services directory, then writes the result to
    // bus.conf in the sandbox.
    const auto config =
        sandbox_.write("bus.conf", replaced(replaced(kBusConfig, "@SOCKET@", socket.string()),
                                            "@SERVICES@", (sandbox_ / "bus-services").string()));
    // --print-address=1 writes the bus address to the piped standard output. environment_with({})
    // is used because environment() would carry the still-empty address.
    if (auto failed = bus_daemon_.start({.argv = {"dbus-daemon", "--config-file=" + config.string(),
                                                  "--nofork", "--print-address=1"},
                                         .environment = environment_with({}),
                                         .pipe_stdout = true});
        !failed.empty()) {
        return "the session bus did not start: " + failed;
    }
    // The first line on standard output is the address. Silence until the time-out leaves it
    // empty, and start fails.
    bus_address_ = bus_daemon_.read_line(kTimeout).value_or("");
    if (bus_address_.empty()) return "the session bus gave no address";
    return {};
}

void DesktopSession::prepare_default_handler() {
    // A shell script that appends its first argument as one line to opened.txt, which opened()
    // reads back.
    const auto record =
        sandbox_.write("bin/record-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                              (sandbox_ / "opened.txt").string() + "'\n");
    // owner_all sets read, write and execute for the owner only, replacing the permissions the
    // file was written with.
    std::filesystem::permissions(record, std::filesystem::perms::owner_all);
    // The desktop entry, under XDG_DATA_HOME/applications, runs the script with the address (%u).
    // mimeapps.list makes it the default for http, https and text/plain.
    sandbox_.write(
        "data/applications/drukvink-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Opener stand-in\nExec=" + record.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;\n"
            "NoDisplay=true\n");
    sandbox_.write("data/applications/mimeapps.list",
                   "[Default Applications]\n"
                   "x-scheme-handler/http=drukvink-test-opener.desktop\n"
                   "x-scheme-handler/https=drukvink-test-opener.desktop\n"
                   "text/plain=drukvink-test-opener.desktop\n");
}

std::string DesktopSession::start_notification_daemon() {
    if (auto failed = notification_daemon_.start(
            {.argv = {DRUKVINK_TEST_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"},
             .environment = environment()});
        !failed.empty()) {
        return "the notification daemon did not start: " + failed;
    }
    // A started process has not necessarily claimed its bus name yet, so the test polls until the
    // name has an owner.
    if (!eventually([this] { return has_owner(bus(), "org.freedesktop.Notifications"); })) {
        return "the notification daemon did not take its name";
    }
    return {};
}

std::vector<std::string> DesktopSession::environment(const std::vector<std::string>& extra) const {
    const auto& dir = sandbox_.path();
    // Called before start_bus, this gives an empty DBUS_SESSION_BUS_ADDRESS.
    std::vector<std::string> changes = {
        "DISPLAY=" + xvfb_.display_name(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_CONFIG_DIRS=" + (dir / "config-dirs").string(),
        "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "HOME=" + (dir / "home").string(),
        // Only this X display; no accessibility bus, settings daemon or virtual file systems.
        "GDK_BACKEND=x11",
        "WAYLAND_DISPLAY",
        "DESKTOP_STARTUP_ID",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "GIO_USE_VFS=local",
    };
    // The caller's entries come after the desktop's own.
    changes.insert(changes.end(), extra.begin(), extra.end());
    return environment_with(changes);
}

// Collects standard output line by line until read_line gives none, then waits for the exit.
std::optional<std::string> DesktopSession::run_tool(const std::vector<std::string>& argv) const {
    SpawnedProcess tool;
    if (!tool.start({.argv = argv, .environment = environment(), .pipe_stdout = true}).empty()) {
        return std::nullopt;
    }
    std::string output;
    for (auto line = tool.read_line(kTimeout); line.has_value(); line = tool.read_line(kTimeout))
        output += line.value_or("") + "\n";
    // A time-out gives -1, which does not count as a normal exit, so it fails like a non-zero
    // status. All output is then dropped.
    const int status = tool.wait(kTimeout).value_or(-1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::vector<std::string> DesktopSession::find_windows(const std::string& title,
                                                      bool visible_only) const {
    std::vector<std::string> argv = {"xdotool", "search"};
    if (visible_only) argv.emplace_back("--onlyvisible");
    // Anchored with ^ and $ so xdotool's pattern matches the whole title only.
    argv.insert(argv.end(), {"--name", "^" + title + "$"});
    std::vector<std::string> ids;
    // xdotool exits with 1 when nothing matches.
    std::istringstream lines(run_tool(argv).value_or(""));
    for (std::string id; std::getline(lines, id);) {
        if (!id.empty()) ids.push_back(id);
    }
    return ids;
}

std::string DesktopSession::wait_for_window(const std::string& title,
                                            std::chrono::milliseconds timeout) const {
    std::vector<std::string> found;
    // Succeeds only on exactly one match; two matching windows keep it polling until the time-out.
    if (!eventually(
            [&] {
                found = find_windows(title);
                return found.size() == 1;
            },
            timeout)) {
        return {};
    }
    return found.front();
}

std::pair<int, int> DesktopSession::window_size(const std::string& id) const {
    const std::string output = run_tool({"xdotool", "getwindowgeometry", id}).value_or("");
    // Parses xdotool's "Geometry: WxH" line. A missing line or an unparsable one gives {0, 0}.
    const std::size_t at = output.find("Geometry: ");
    int width = 0;
    int height = 0;
    if (at == std::string::npos ||
        std::sscanf(output.c_str() + at, "Geometry: %dx%d", &width, &height) != 2) {
        return {0, 0};
    }
    return {width, height};
}

bool DesktopSession::wait_until_settled(const std::string& id,
                                        std::chrono::milliseconds timeout) const {
    // Drawn: the web view has painted over the window's plain background (5 % of it at least).
    const auto drawn = [&] {
        const auto image = capture_window(id);
        if (!image || image->width() == 0) return false;
        const Rgb corner = image->at(0, 0);
        const std::size_t differing = image->count(
            [&](Rgb c) { return c.r != corner.r || c.g != corner.g || c.b != corner.b; });
        return differing * 20 > static_cast<std::size_t>(image->width()) * image->height();
    };
    // Taken before the first try, so the first check compares sizes one second apart.
    auto before = window_size(id);
    return eventually(
        [&] {
            // Each try sleeps a second first, so "held for a second" means equal to the size seen
            // on the previous try.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto now = window_size(id);
            const bool settled = now == before && now.first == 480 && drawn();
            // Updated even on failure, so a window that is still resizing restarts the one-second
            // comparison.
            before = now;
            return settled;
        },
        timeout);
}

std::optional<WindowImage> DesktopSession::capture_window(const std::string& id) const {
    return WindowImage::capture(xvfb_.display_name(), id);
}

bool DesktopSession::request_close(const std::string& id) const {
    // Opens a short connection of its own, so the method can stay const and does not touch
    // display_.
    Display* display = XOpenDisplay(xvfb_.display_name().c_str());
    if (display == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    // The id is xdotool's decimal window id; std::stoul throws on text that is not a number.
    event.xclient.window = std::stoul(id);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // A nonzero status only means the event was sent, not that the window closed.
    const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return sent != 0;
}

// Connects lazily on first use once the address is known, then reuses bus_ until the destructor.
// It stays null if there is no address or the connection fails, and later calls try again.
GDBusConnection* DesktopSession::bus() {
    if (bus_ == nullptr && !bus_address_.empty()) {
        bus_ = g_dbus_connection_new_for_address_sync(
            bus_address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    return bus_;
}

std::string DesktopSession::wait_for_tray_item() {
    std::string item;
    (void)eventually([&] {
        auto reply = call(
            bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
            "(v)");
        if (!reply) return false;
        GVariant* items = nullptr;
        g_variant_get(reply.get(), "(v)", &items);
        if (g_variant_n_children(items) > 0) {
            const gchar* first = nullptr;
            // "&s" borrows the string from items, so it is copied into item before items is
            // released.
            g_variant_get_child(items, 0, "&s", &first);
            item = first;
        }
        g_variant_unref(items);
        return !item.empty();
    });
    return item;
}

json DesktopSession::tray_item_properties(const std::string& item) {
    const auto [name, path] = split_item(item);
    // Only strings and object paths are kept, such as the item's Menu object path.
    auto reply = call(bus(), name, path, "org.freedesktop.DBus.Properties", "GetAll",
                      g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    json properties = json::object();
    if (!reply) return properties;
    GVariant* all = g_variant_get_child_value(reply.get(), 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, all);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
            properties[key] = variant_text(value);
        }
        g_variant_unref(value);
    }
    g_variant_unref(all);
    return properties;
}

json DesktopSession::tray_menu(const std::string& item) {
    const auto properties = tray_item_properties(item);
    // An item with no Menu property gives an empty menu.
    if (!properties.contains("Menu")) return json::array();
    const std::string bus_name = split_item(item).first;
    const char* no_properties[] = {nullptr};
    auto reply =
        call(bus(), bus_name, properties["Menu"].get<std::string>(), "com.canonical.dbusmenu",
             "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
    json entries = json::array();
    if (!reply) return entries;
    // The reply is (revision, layout). Child 2 of the layout is the array of boxed child entries.
    GVariant* root = g_variant_get_child_value(reply.get(), 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* entry = g_variant_get_variant(boxed);
        json read = menu_entry(entry);
        // Hidden entries are dropped, and the "visible" key is removed from the rest.
        if (read["visible"] == true) {
            read.erase("visible");
            entries.push_back(std::move(read));
        }
        g_variant_unref(entry);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return entries;
}

bool DesktopSession::click_tray_menu_entry(const std::string& item, int entry_id) {
    const auto properties = tray_item_properties(item);
    if (!properties.contains("Menu")) return false;
    const std::string bus_name = split_item(item).first;
    // Event data int32 0 and timestamp 0. Success means only that a reply came back.
    return call(bus(), bus_name, properties["Menu"].get<std::string>(), "com.canonical.dbusmenu",
                "Event",
                g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0),
                              static_cast<guint32>(0)),
                nullptr) != nullptr;
}

bool DesktopSession::click_tray_menu_label(const std::string& item, const std::string& label) {
    for (const auto& entry : tray_menu(item)) {
        // The first entry with the label wins, so duplicate labels always click the earlier one.
        if (entry["label"] == label) return click_tray_menu_entry(item, entry["id"]);
    }
    return false;
}

bool DesktopSession::secondary_activate(const std::string& item) {
    const auto [name, path] = split_item(item);
    // Coordinates 0, 0 are passed.
    return call(bus(), name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                g_variant_new("(ii)", 0, 0), nullptr) != nullptr;
}

namespace {

// The arguments, unboxed, of every call of `method` the notification daemon recorded, oldest
// first.
std::vector<std::vector<VariantPtr>> notification_calls(GDBusConnection* bus,
                                                        std::string_view method) {
    std::vector<std::vector<VariantPtr>> found;
    // dbusmock's GetCalls returns (timestamp, method name, arguments), with each argument boxed in
    // a variant.
    auto reply = call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "org.freedesktop.DBus.Mock", "GetCalls", nullptr, "(a(tsav))");
    if (!reply) return found;
    const VariantPtr calls(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
        guint64 when = 0;
        const gchar* name = nullptr;
        GVariant* raw_arguments = nullptr;
        g_variant_get_child(calls.get(), i, "(t&s@av)", &when, &name, &raw_arguments);
        // Owned from here on, so the skip below still releases it.
        const VariantPtr arguments(raw_arguments);
        if (name != method) continue;
        std::vector<VariantPtr> unboxed;
        for (gsize a = 0; a < g_variant_n_children(arguments.get()); ++a) {
            const VariantPtr boxed(g_variant_get_child_value(arguments.get(), a));
            unboxed.emplace_back(g_variant_get_variant(boxed.get()));
        }
        found.push_back(std::move(unboxed));
    }
    return found;
}

}  // namespace

// Notify's arguments include app_name, replaces_id, icon, summary, body and hints, at indices 0 to
// 4 and 6. Calls with fewer than 7 arguments are skipped.
json DesktopSession::notifications() {
    json found = json::array();
    for (const auto& arguments : notification_calls(bus(), "Notify")) {
        if (arguments.size() < 7) continue;
        json hints = json::object();
        GVariantIter iter;
        g_variant_iter_init(&iter, arguments[6].get());
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // Each hint's value is turned into text with variant_text.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            hints[key] = variant_text(value);
            g_variant_unref(value);
        }
        found.push_back({{"app_name", variant_text(arguments[0].get())},
                         {"replaces_id", g_variant_get_uint32(arguments[1].get())},
                         {"icon", variant_text(arguments[2].get())},
                         {"summary", variant_text(arguments[3].get())},
                         {"body", variant_text(arguments[4].get())},
                         {"hints", hints}});
    }
    return found;
}

std::vector<std::uint32_t> DesktopSession::closed_notifications() {
    std::vector<std::uint32_t> closed;
    for (const auto& arguments : notification_calls(bus(), "CloseNotification")) {
        // Calls with no arguments are skipped.
        if (!arguments.empty()) closed.push_back(g_variant_get_uint32(arguments[0].get()));
    }
    return closed;
}

std::vector<std::string> DesktopSession::opened() const {
    std::vector<std::string> lines;
    // Before anything has been opened, the file does not exist and the list is empty.
    const auto content = slurp(sandbox_ / "opened.txt");
    if (!content) return lines;
    std::istringstream stream(*content);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

bool DesktopSession::wait_for_opened(std::size_t count) const {
    // Uses at least `count`, so more opens than asked for also pass.
    return eventually([&] { return opened().size() >= count; });
}

}  // namespace drukvink::test_support
