// GtkShell's words to the user: message dialogs and libnotify notifications.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "shell/gtk/app_assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/literal_label.h"

namespace drukvink::shell::gtk {

namespace {

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::Info:
            return GTK_MESSAGE_INFO;
        case DialogKind::Warning:
            return GTK_MESSAGE_WARNING;
        case DialogKind::Error:
            return GTK_MESSAGE_ERROR;
    }
    // Reached only for values outside the listed enumerators.
    return GTK_MESSAGE_OTHER;
}

// One open dialog: its buttons in order and where the answer goes.
struct PendingDialog {
    std::vector<std::string> buttons;
    std::function<void(std::optional<std::string>)> on_answer;
};

}  // namespace

void GtkShell::show_dialog(const Dialog& dialog,
                           std::function<void(std::optional<std::string> button)> on_answer) {
    auto* pending = new PendingDialog{dialog.buttons, std::move(on_answer)};
    // A dialog given no buttons gets a single "OK", so it can always be answered.
    if (pending->buttons.empty()) pending->buttons.emplace_back("OK");
    // Buttons are added by hand below; "%s" keeps the title from being read as a format string.
    GtkWidget* window = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(dialog.kind),
                                               GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
    gtk_window_set_title(GTK_WINDOW(window), dialog.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s", dialog.text.c_str());
    // Each button's response id is its index: with buttons {"Save", "Discard"}, choosing Discard
    // sends 1 and yields "Discard".
    for (std::size_t i = 0; i < pending->buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(window), literal_label(pending->buttons[i]).c_str(),
                              static_cast<int>(i));
    }
    // Response 0 is the first button, which the default list above guarantees exists.
    gtk_dialog_set_default_response(GTK_DIALOG(window), 0);
    // The answer comes through the signal, so the main loop never waits for the user.
    g_signal_connect_data(
        window, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
            auto* answered = static_cast<PendingDialog*>(data);
            std::optional<std::string> button;
            // Negative responses, such as closing the dialog's window, fall outside the index
            // range and yield nullopt.
            if (response >= 0 && static_cast<std::size_t>(response) < answered->buttons.size()) {
                button = answered->buttons[static_cast<std::size_t>(response)];
            }
            // The callback is taken out before the dialog is destroyed, because the connection
            // that owns `answered` ends with the dialog.
            auto on_answer = std::move(answered->on_answer);
            gtk_widget_destroy(GTK_WIDGET(shown));
            // The answer is delivered last, after the dialog is already gone.
            if (on_answer) on_answer(std::move(button));
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); },
        GConnectFlags{});
    gtk_window_present(GTK_WINDOW(window));
}

Result<void> GtkShell::init_notifications() {
    // Set up once, on the first notification rather than at startup.
    if (notify_is_initted()) return {};
    const std::string name =
        options_.application_name.empty() ? "Drukvink" : options_.application_name;
    if (!notify_init(name.c_str())) return failure("notifications cannot be set up");
    return {};
}

GObjectPtr<NotifyNotification> GtkShell::new_notification(const std::string& title,
                                                          const std::string& body) {
    std::string icon;
    // If the icon directory cannot be made, the notification is created without an icon.
    if (auto dir = icon_dir()) icon = (*dir / (std::string(kAppIconName) + ".svg")).string();
    auto notification = adopt(notify_notification_new(title.c_str(), body.c_str(),
                                                      icon.empty() ? nullptr : icon.c_str()));
    if (!options_.application_id.empty()) {
        // The hint ties the notification to the desktop entry named by the application id; without
        // an id it is not set.
        notify_notification_set_hint(notification.get(), "desktop-entry",
                                     g_variant_new_string(options_.application_id.c_str()));
    }
    return notification;
}

Result<void> GtkShell::notify(const std::string& title, const std::string& body) {
    if (auto ready = init_notifications(); !ready) return ready;
    // The notification is not kept, and its reference is released when this returns.
    auto notification = new_notification(title, body);
    GError* raw_error = nullptr;
    const bool shown = notify_notification_show(notification.get(), &raw_error);
    GErrorPtr error(raw_error);
    if (!shown) return failure(error_text(error.get(), "the notification was not shown"));
    return {};
}

Result<void> GtkShell::notify_lasting(const std::string& key, const std::string& title,
                                      const std::string& body) {
    if (auto ready = init_notifications(); !ready) return ready;
    // operator[] makes an empty entry for a new key, which the branch below fills.
    auto& notification = lasting_notifications_[key];
    if (!notification) {
        notification = new_notification(title, body);
        // Never expires and has low urgency, so it stays until it is withdrawn.
        notify_notification_set_timeout(notification.get(), NOTIFY_EXPIRES_NEVER);
        notify_notification_set_urgency(notification.get(), NOTIFY_URGENCY_LOW);
        // No sound or pop-up again for each change, where the server honours it.
        notify_notification_set_hint(notification.get(), "transient", g_variant_new_boolean(TRUE));
    } else {
        // The same notification is updated and shown again, so the server replaces it rather than
        // adding another.
        notify_notification_update(notification.get(), title.c_str(), body.c_str(), nullptr);
    }
    GError* raw_error = nullptr;
    // A failed show leaves the entry in the map, so the next call with this key updates it rather
    // than making a new one.
    const bool shown = notify_notification_show(notification.get(), &raw_error);
    GErrorPtr error(raw_error);
    if (!shown) return failure(error_text(error.get(), "the notification was not shown"));
    return {};
}

void GtkShell::withdraw_notification(const std::string& key) {
    const auto found = lasting_notifications_.find(key);
    // An unknown key is ignored.
    if (found == lasting_notifications_.end()) return;
    // Any error from closing is ignored, and the entry is erased either way.
    notify_notification_close(found->second.get(), nullptr);
    lasting_notifications_.erase(found);
}

}  // namespace drukvink::shell::gtk
