/*
 * Serves the UI's files, compiled into a GResource bundle, to WebKit pages under the app's own URI
 * scheme. register_app_scheme registers the bundle once and installs serve_asset as the scheme
 * handler. serve_asset takes the path from a request for the app host, looks it up through
 * app_asset, and answers with a content type and a Content-Security-Policy header. Every lookup
 * first passes is_plain_asset_path, so only plain relative names reach the resource prefix. The
 * same lookup also backs has_app_asset and export_app_asset, which writes an asset to a file.
 */
#include "shell/gtk/app_assets.h"

#include <array>
#include <utility>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

// Generated from drukvink-ui.gresource.xml.
extern "C" void drukvink_ui_register_resource(void);

namespace drukvink::shell::gtk {

namespace {

// content_type_of goes through this list in order and returns the first suffix match.
constexpr std::array<std::pair<std::string_view, const char*>, 7> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".woff2", "font/woff2"},
    {".json", "application/json"},
}};

// An unknown extension, or none at all, gets application/octet-stream.
const char* content_type_of(std::string_view path) {
    for (const auto& [extension, type] : kContentTypes) {
        if (path.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

// Asset paths are plain relative names; anything that could climb out of the prefix or that a
// resource name cannot hold is refused before it is looked up.
bool is_plain_asset_path(std::string_view path) {
    // "css/app.css" passes; "/a", "a/", "a//b", "../x" and "a b" are refused.
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    if (path.find("//") != std::string_view::npos) return false;
    std::size_t start = 0;
    // The loop runs up to start == size so that the last segment is checked too. For "a/..": the
    // parts are "a", then "..", which is refused. After the last part, start is size + 1, which
    // ends the loop.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    // Only ASCII letters, digits, '.', '-', '_' and '/' are allowed.
    for (const char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '/';
        if (!plain) return false;
    }
    return true;
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The asset path of a request for "app://drukvink/<path>", or empty when it is not one of ours.
std::string requested_asset(WebKitURISchemeRequest* request) {
    GErrorPtr error;
    GError* raw_error = nullptr;
    GUri* uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, &raw_error);
    // The GErrorPtr frees any parse error. An unparsable URI or another host gives an empty path,
    // which app_asset refuses, so the request ends as not found.
    error.reset(raw_error);
    if (uri == nullptr) return {};
    std::string path;
    const char* host = g_uri_get_host(uri);
    if (host != nullptr && std::string_view(host) == kAppHost) {
        path = g_uri_get_path(uri);
        // "/index.html" becomes "index.html", the relative form that the resource prefix expects.
        if (path.starts_with('/')) path.erase(0, 1);
    }
    g_uri_unref(uri);
    return path;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = requested_asset(request);
    auto bytes = app_asset(path);
    if (!bytes) {
        // The error names the full request URI, not the stripped path.
        finish_not_found(request, webkit_uri_scheme_request_get_uri(request));
        return;
    }
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes->get()));
    // The stream reads straight from the looked-up bytes; the size is passed so the response
    // length is known in advance.
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes->get()));
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_content_type(response.get(), content_type_of(path));
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_assets() {
    // A function-local static is initialised once, even with concurrent callers, so the bundle is
    // registered only once however many entry points call this.
    static const bool registered = [] {
        drukvink_ui_register_resource();
        return true;
    }();
    (void)registered;
}

std::string app_page_uri(std::string_view page) {
    return std::string(kAppScheme) + "://" + kAppHost + "/" + std::string(page);
}

std::string app_asset_resource(std::string_view path) {
    // No checking here; callers pass a path that has already passed is_plain_asset_path.
    return std::string(kAssetPrefix) + std::string(path);
}

bool has_app_asset(std::string_view path) {
    // Validation comes before registration and lookup, so a refused path never touches the
    // resource table.
    if (!is_plain_asset_path(path)) return false;
    register_app_assets();
    return g_resources_get_info(app_asset_resource(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                nullptr, nullptr, nullptr);
}

Result<GBytesPtr> app_asset(std::string_view path) {
    if (!is_plain_asset_path(path)) return failure("not an asset path: " + std::string(path));
    register_app_assets();
    GError* raw_error = nullptr;
    GBytes* bytes = g_resources_lookup_data(app_asset_resource(path).c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error);
    GErrorPtr error(raw_error);
    if (bytes == nullptr) return failure(error_text(error.get(), "asset not found"));
    return GBytesPtr(bytes);
}

// g_file_set_contents replaces the target file as a whole with the asset's bytes.
Result<void> export_app_asset(std::string_view path, const std::filesystem::path& file) {
    auto bytes = app_asset(path);
    if (!bytes) return failure(bytes.error());
    gsize size = 0;
    const auto* data = static_cast<const gchar*>(g_bytes_get_data(bytes->get(), &size));
    GError* raw_error = nullptr;
    const bool written =
        g_file_set_contents(file.c_str(), data, static_cast<gssize>(size), &raw_error);
    GErrorPtr error(raw_error);
    if (!written) return failure(error_text(error.get(), file.c_str()));
    return {};
}

void register_app_scheme(WebKitWebContext* context) {
    register_app_assets();
    webkit_web_context_register_uri_scheme(context, kAppScheme, serve_asset, nullptr, nullptr);
    // Registering the scheme as secure lets WebKit treat its pages as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kAppScheme);
}

}  // namespace drukvink::shell::gtk
