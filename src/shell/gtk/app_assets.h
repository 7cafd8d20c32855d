#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/gtk/gobject_ptr.h"
#include "util/result.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the toolkit's own type names, declared ahead
typedef struct _WebKitWebContext WebKitWebContext;
// NOLINTEND(bugprone-reserved-identifier)

namespace drukvink::shell::gtk {

// Pages are addressed as "app://drukvink/<path>"; the assets behind them are compiled into the
// program under one resource prefix.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "drukvink";
inline constexpr const char* kAssetPrefix = "/nl/tronkveld/drukvink/ui/";

// The only sources a page of ours may use: its own files, inline styles, data images, and no
// network connections at all (the command channel is not one).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "font-src 'self'; img-src 'self' data:; connect-src 'none'";

// Makes the compiled-in assets available to lookups; safe to call more than once.
void register_app_assets();

// "app://drukvink/<page>".
[[nodiscard]] std::string app_page_uri(std::string_view page);

// Whether an asset path ("status-window.html", "icons/x.svg") names a compiled-in file.
[[nodiscard]] bool has_app_asset(std::string_view path);

// The bytes of one asset.
[[nodiscard]] Result<GBytesPtr> app_asset(std::string_view path);

// The tray glyph and the program's icon, as asset paths and as the icon names the desktop
// looks up in a directory that holds them as "<name>.svg".
inline constexpr const char* kTrayIconAsset = "icons/drukvink-tray-symbolic.svg";
inline constexpr const char* kTrayIconName = "drukvink-tray-symbolic";
inline constexpr const char* kAppIconAsset = "icons/drukvink.svg";
inline constexpr const char* kAppIconName = "drukvink";

// Writes one asset to a file (replacing it whole), for readers outside the program.
[[nodiscard]] Result<void> export_app_asset(std::string_view path,
                                            const std::filesystem::path& file);

// The resource path of an asset, for the toolkit's own resource loaders.
[[nodiscard]] std::string app_asset_resource(std::string_view path);

// Serves "app://drukvink/..." from the assets in this web context, every answer with the content
// security policy, and marks the scheme secure so its pages are secure contexts.
void register_app_scheme(WebKitWebContext* context);

}  // namespace drukvink::shell::gtk
