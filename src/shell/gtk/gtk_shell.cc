/*
 * Implements the GTK desktop shell: a GLib main loop runs until an exit request goes through.
 * Tasks from any thread reach that loop as idle sources, and a mutex-guarded set tracks them so
 * close() can drop the ones not yet run. Windows and tray icons live in maps keyed by label or id,
 * and their callbacks come back through the host methods, which pass them to the application's
 * handlers via later() and the shared alive flag. The first window creates one ephemeral web
 * context and the last one removed by destroy_window drops it, after which a timer trims the heap
 * and pages out the web engine's read-only mappings.
 */
#include "shell/gtk/gtk_shell.h"

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/app_assets.h"

namespace drukvink::shell::gtk {

namespace {

// Pixel width and height at which the SVG app icon is rendered as the default window icon.
constexpr int kDefaultIconSize = 128;

// Seconds between dropping the last window's web context and giving memory back, so the web
// processes have ended first.
constexpr unsigned kGiveBackDelaySeconds = 5;

// The web engine's libraries, whose code a window brought into memory and nothing else uses.
constexpr std::array<std::string_view, 2> kWebEngineLibraries = {"/libwebkit2gtk-",
                                                                 "/libjavascriptcoregtk-"};

// Once the last window is gone, hands back what it took in this process: freed heap memory, and
// the pages of the web engine's code that only a window runs (clean, so they are read again
// from the file should a window come back). The tray alone then costs what it cost before.
void give_back_web_memory() {
    ::malloc_trim(0);
    // Each line describes one mapping of this process; a missing or unreadable file just yields no
    // lines and nothing is paged out.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // A mapping counts as the engine's when its path contains one of the library name
        // fragments above.
        const bool engine = std::any_of(
            kWebEngineLibraries.begin(), kWebEngineLibraries.end(),
            [&](std::string_view library) { return line.find(library) != std::string::npos; });
        // "start-end perms offset dev inode path": only mappings of code and read-only data.
        const auto space = line.find(' ');
        // The permission field begins right after the first space; "r-xp" (code) and "r--p"
        // (read-only data) pass, while "rw-p" and "---p" are skipped because writable or
        // unreadable pages cannot simply be read again from the file.
        if (!engine || space == std::string::npos || line.compare(space + 1, 2, "r-") != 0) {
            continue;
        }
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        // Parses the hexadecimal "start-end" pair, for example "7f12a000-7f12c000" gives a length
        // of 0x2000 bytes; a line that does not parse is skipped.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) != 2) continue;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel gives the address as a number
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    }
}

void set_default_window_icon() {
    // Needs the assets registered first, which create() does just before calling this; errors are
    // not collected.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_resource_at_scale(app_asset_resource(kAppIconAsset).c_str(),
                                              kDefaultIconSize, kDefaultIconSize, TRUE, nullptr);
    // Without a loadable icon, windows keep the toolkit's default.
    if (icon == nullptr) return;
    gtk_window_set_default_icon(icon);
    // The toolkit holds its own reference to the default icon, so ours is released here.
    g_object_unref(icon);
}

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
    // The program name is set before GTK starts up so GTK can use it, and a name already set
    // elsewhere is kept.
    if (!options.application_id.empty() && g_get_prgname() == nullptr) {
        g_set_prgname(options.application_id.c_str());
    }
    // Without a display nothing else is set up and no shell object is made.
    if (!gtk_init_check(nullptr, nullptr)) return failure("no graphical display is available");
    if (!options.application_name.empty()) {
        g_set_application_name(options.application_name.c_str());
    }
    // Must come before set_default_window_icon, which loads its icon from these resources.
    register_app_assets();
    set_default_window_icon();
    // The constructor is private, so the object is made with new rather than make_unique.
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {
    // A loop on the default main context, not yet running; run() starts it.
    loop_ = g_main_loop_new(nullptr, FALSE);

    // A terminal's interrupt or hang-up is the desktop asking; the application may refuse.
    // SIGTERM is the session or the system ending the program and goes through with code 0.
    const auto ask = +[](gpointer self) -> gboolean {
        // nullopt lets on_exit_requested refuse; with no handler, request_exit quits with 0.
        static_cast<GtkShell*>(self)->request_exit(std::nullopt);
        // The handler stays installed, so every further interrupt or hang-up asks again.
        return G_SOURCE_CONTINUE;
    };
    // The ids are kept because each source carries `this`; the destructor removes them.
    signal_sources_.push_back(g_unix_signal_add(SIGINT, ask, this));
    signal_sources_.push_back(g_unix_signal_add(SIGHUP, ask, this));
    signal_sources_.push_back(g_unix_signal_add(
        SIGTERM,
        +[](gpointer self) -> gboolean {
            // Code 0 is passed as a value, though on_exit_requested can still decline it.
            static_cast<GtkShell*>(self)->request_exit(0);
            return G_SOURCE_CONTINUE;
        },
        this));
}

GtkShell::~GtkShell() {
    // Drops unrun tasks, trays and windows before the rest of the state goes.
    close();
    *alive_ = false;
    // Removing the signal sources ensures no signal callback reaches the shell after destruction.
    for (const unsigned source : signal_sources_)
        g_source_remove(source);
    if (notify_is_initted()) notify_uninit();
    g_main_loop_unref(loop_);
}

int GtkShell::run() {
    // An exit decided before run() is honoured without entering the loop, since running the loop
    // would start it afresh.
    if (!exit_code_) g_main_loop_run(loop_);
    // Falls back to 0 if the loop stopped without quit() recording a code.
    return exit_code_.value_or(0);
}

// Heap record for one posted task; its idle source owns it and deletes it through the destroy
// notify, whether the task ran or the source was removed.
struct GtkShell::PostedTask {
    GtkShell* shell;
    std::function<void()> task;
    unsigned source = 0;
};

void GtkShell::post(std::function<void()> task) {
    std::unique_lock lock(posted_mutex_);
    if (closed_) {
        // Releasing the mutex first means the task's destruction never runs while posted_mutex_ is
        // held.
        lock.unlock();
        return;  // `task` goes unrun as it leaves this function
    }
    auto* posted = new PostedTask{.shell = this, .task = std::move(task)};
    posted_.insert(posted);
    // The source cannot run before the lock is released, so it finds itself in the set.
    posted->source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* posted = static_cast<PostedTask*>(data);
            {
                std::lock_guard lock(posted->shell->posted_mutex_);
                // Leaving the set before running means close() never removes a source that has
                // already started.
                posted->shell->posted_.erase(posted);
            }
            // Runs without the mutex, so the task may itself call post().
            posted->task();
            return G_SOURCE_REMOVE;
        },
        posted, +[](gpointer data) { delete static_cast<PostedTask*>(data); });
}

void GtkShell::close() {
    std::set<PostedTask*> unrun;
    {
        // closed_ is set under the same lock as the swap, so no post() can add to the set after it
        // has been emptied.
        std::lock_guard lock(posted_mutex_);
        closed_ = true;
        unrun.swap(posted_);
    }
    // Removing a source destroys its task, so whoever waits on it hears that it will not run.
    for (PostedTask* posted : unrun) {
        // Removal happens outside the lock, since destroying a task may call post(), which takes
        // the mutex.
        g_source_remove(posted->source);
    }
    // Trays go before windows; both maps own their objects outright.
    trays_.clear();
    windows_.clear();
}

void GtkShell::later(std::function<void()> task) {
    // Holds only a weak pointer, so a task still queued while the shell is destroyed does nothing.
    post([alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
        if (const auto still = alive.lock(); still && *still) task();
    });
}

void GtkShell::exit(int code) {
    // Goes through later() so the request is handled on the main thread, whichever thread called
    // exit().
    later([this, code] { request_exit(code); });
}

void GtkShell::request_exit(std::optional<int> code) {
    // A handler returning true keeps the program running; for example, SIGINT asks with nullopt
    // and a refusing handler leaves the loop untouched.
    if (handlers_.on_exit_requested && handlers_.on_exit_requested(code)) return;
    quit(code.value_or(0));
}

void GtkShell::quit(int code) {
    // The code is stored before the loop stops so run() can return it.
    exit_code_ = code;
    g_main_loop_quit(loop_);
}

Result<void> GtkShell::restart() {
    // Fails when no restart function was given in the options; otherwise that function's result is
    // returned.
    if (!options_.restart) return failure("opnieuw opstarten is hier niet mogelijk");
    return options_.restart();
}

void GtkShell::set_handlers(Handlers handlers) {
    handlers_ = std::move(handlers);
}

void GtkShell::register_command(const std::string& name, CommandHandler handler) {
    // A second registration under the same name replaces the first.
    commands_[name] = std::move(handler);
}

void GtkShell::set_activation_policy(ActivationPolicy policy) {
    policy_ = policy;
    // Applies to windows that already exist; create_window passes the same flag to new ones.
    for (auto& [label, window] : windows_)
        window->set_skip_taskbar(policy_ == ActivationPolicy::Accessory);
}

Result<std::filesystem::path> GtkShell::icon_dir() {
    // Only a successful result is cached, so a failed attempt is retried on the next call.
    if (icon_dir_) return *icon_dir_;
    // One fixed place per user, so a restarted program takes over the files of the last one.
    const std::string name = options_.application_id.empty() ? "drukvink" : options_.application_id;
    const std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / name / "icons";
    // Mode 0700 restricts the directory to this user.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        return failure("cannot create " + dir.string() + ": " + g_strerror(errno));
    }
    for (const auto& [asset, icon] :
         {std::pair{kTrayIconAsset, kTrayIconName}, std::pair{kAppIconAsset, kAppIconName}}) {
        // Each icon is written as "<icon name>.svg", for example drukvink-tray-symbolic.svg,
        // replacing any copy left by an earlier run.
        const auto exported = export_app_asset(asset, dir / (std::string(icon) + ".svg"));
        // The first failure stops the loop and leaves icon_dir_ unset.
        if (!exported)
            return failure("cannot write the icon " + std::string(icon) + ": " + exported.error());
    }
    icon_dir_ = dir;
    return dir;
}

Result<void> GtkShell::create_tray(const std::string& id, const std::string& tooltip,
                                   const Menu& menu) {
    if (trays_.contains(id)) return failure("a tray icon " + id + " exists already");
    // The tray needs the exported icons before it can be created.
    auto dir = icon_dir();
    if (!dir) return failure(dir.error());
    auto tray = TrayIcon::create(id, tooltip, menu, *dir, *this);
    if (!tray) return failure(tray.error());
    trays_.emplace(id, std::move(*tray));
    return {};
}

bool GtkShell::has_tray(const std::string& id) {
    return trays_.contains(id);
}

bool GtkShell::tray_shown() {
    // Bounds how long the main thread blocks on the bus when the watcher is slow.
    constexpr int kAnswerLimitMs = 500;
    GError* raw_error = nullptr;
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    GErrorPtr error(raw_error);
    // No session bus means no tray can be reported.
    if (!bus) return false;
    // NO_AUTO_START keeps the call from starting a watcher; when none is running the call fails,
    // reply is null, and the answer is false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAnswerLimitMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // The boxed value is checked to be a boolean before it is read; any other type counts as not
    // shown.
    const bool shown = g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(boxed) != FALSE;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return shown;
}

Result<void> GtkShell::set_tray_menu(const std::string& id, const Menu& menu) {
    const auto found = trays_.find(id);
    if (found == trays_.end()) return failure("no tray icon " + id);
    return found->second->set_menu(menu);
}

void GtkShell::menu_chosen(const std::string& item_id) {
    // Handled after the menu's own event, so the handler may replace the menu it came from.
    later([this, item_id] {
        if (handlers_.on_menu) handlers_.on_menu(item_id);
    });
}

void GtkShell::tray_activated() {
    // Deferred like menu choices, and skipped when the shell is gone by the time it runs.
    later([this] {
        if (handlers_.on_tray_activate) handlers_.on_tray_activate();
    });
}

bool GtkShell::has_window(const std::string& label) {
    return windows_.contains(label);
}

Result<void> GtkShell::create_window(const WindowSpec& spec) {
    if (windows_.contains(spec.label)) {
        return failure("a window labelled " + spec.label + " exists already");
    }
    // Made with the first window: the web engine starts a helper process for it, which a
    // program that stays in the tray never needs.
    if (!web_context_) {
        // An ephemeral context stores no website data on disk.
        web_context_ = adopt(webkit_web_context_new_ephemeral());
        register_app_scheme(web_context_.get());
    }
    auto created =
        WebWindow::create(spec, web_context_.get(), *this, policy_ == ActivationPolicy::Accessory);
    if (!created) return failure(created.error());
    windows_.emplace(spec.label, std::move(*created));
    return {};
}

Result<WebWindow*> GtkShell::window(const std::string& label) {
    const auto found = windows_.find(label);
    if (found == windows_.end()) return failure("no window labelled " + label);
    // The pointer stays owned by windows_ and is only valid until that entry is erased.
    return found->second.get();
}

Result<void> GtkShell::show_window(const std::string& label) {
    auto found = window(label);
    if (!found) return failure(found.error());
    (*found)->show();
    return {};
}

Result<void> GtkShell::focus_window(const std::string& label) {
    auto found = window(label);
    if (!found) return failure(found.error());
    (*found)->focus();
    return {};
}

Result<void> GtkShell::hide_window(const std::string& label) {
    auto found = window(label);
    if (!found) return failure(found.error());
    (*found)->hide();
    return {};
}

Result<Size> GtkShell::inner_size(const std::string& label) {
    auto found = window(label);
    if (!found) return failure(found.error());
    return (*found)->inner_size();
}

Result<double> GtkShell::scale_factor(const std::string& label) {
    auto found = window(label);
    if (!found) return failure(found.error());
    return (*found)->scale_factor();
}

Result<void> GtkShell::set_inner_size(const std::string& label, Size size) {
    auto found = window(label);
    if (!found) return failure(found.error());
    // Written as a negation so anything that fails the comparison is refused, for example a width
    // of 0 or a height of -5.
    if (!(size.width >= 1 && size.height >= 1)) return failure("the window size is not positive");
    (*found)->set_inner_size(size);
    return {};
}

Result<void> GtkShell::emit(const std::string& event, const Json& payload) {
    // With no windows the event goes nowhere and the call still succeeds.
    for (auto& [label, window] : windows_)
        window->deliver(event, payload);
    return {};
}

Result<Json> GtkShell::run_command(const std::string& name, const Json& arguments) {
    const auto found = commands_.find(name);
    if (found == commands_.end()) return failure("unknown command " + name);
    return found->second(arguments);
}

bool GtkShell::close_requested(const std::string& label) {
    // Without a handler the answer is false.
    return handlers_.on_close_requested && handlers_.on_close_requested(label);
}

void GtkShell::window_destroyed(const std::string& label) {
    // Erasing a label that is not present does nothing.
    windows_.erase(label);
}

Result<void> GtkShell::destroy_window(const std::string& label) {
    const auto found = windows_.find(label);
    if (found == windows_.end()) return failure("no window labelled " + label);
    windows_.erase(found);
    if (windows_.empty()) {
        // Releasing the context lets its web processes end.
        web_context_.reset();
        // The web processes end a moment later; until they have, the engine's pages are shared
        // with them and stay.
        struct Pending {
            // Lets the timer tell whether the shell still exists when it fires.
            std::weak_ptr<bool> alive;
            GtkShell* shell;
        };
        // Low priority and one-shot; the destroy notify frees the Pending record.
        g_timeout_add_seconds_full(
            G_PRIORITY_LOW, kGiveBackDelaySeconds,
            +[](gpointer data) -> gboolean {
                const auto* pending = static_cast<Pending*>(data);
                const auto alive = pending->alive.lock();
                // Skipped if a window was created during the delay, since it needs those pages
                // again.
                if (alive && *alive && pending->shell->windows_.empty()) give_back_web_memory();
                return G_SOURCE_REMOVE;
            },
            new Pending{alive_, this}, +[](gpointer data) { delete static_cast<Pending*>(data); });
    }
    return {};
}

Result<void> GtkShell::open_url(const std::string& url) {
    if (g_uri_peek_scheme(url.c_str()) == nullptr) return failure("not a URL: " + url);
    GdkDisplay* display = gdk_display_get_default();
    GObjectPtr<GdkAppLaunchContext> context;
    // Without a display the URL is launched with no launch context.
    if (display != nullptr) context = adopt(gdk_display_get_app_launch_context(display));
    GError* raw_error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(
        url.c_str(), context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr, &raw_error);
    GErrorPtr error(raw_error);
    // Uses the GError's message when there is one, otherwise the fallback naming the URL.
    if (!launched) return failure(error_text(error.get(), "no application opens " + url));
    return {};
}

Result<void> GtkShell::open_file(const std::filesystem::path& file) {
    std::error_code ignored;
    // File URIs need an absolute name; the error code is not checked, and g_filename_to_uri
    // reports a failed conversion.
    const std::filesystem::path absolute = std::filesystem::absolute(file, ignored);
    GError* raw_error = nullptr;
    GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw_error));
    GErrorPtr error(raw_error);
    if (!uri) return failure(error_text(error.get(), "not a file name"));
    return open_url(uri.get());
}

}  // namespace drukvink::shell::gtk
