#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>

namespace drukvink::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Owns one reference to a GObject. Floating references must be sunk before they are handed in
// (`adopt_floating`), so the pointer always owns a full reference.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <typename T>
[[nodiscard]] GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Takes over an object that may still carry a floating reference (widgets before they have a
// parent), so that the pointer holds a reference of its own.
template <typename T>
[[nodiscard]] GObjectPtr<T> adopt_floating(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// A GError's message (or a fallback), for failure texts.
[[nodiscard]] inline std::string error_text(const GError* error, std::string_view fallback) {
    return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                         : std::string(fallback);
}

}  // namespace drukvink::shell::gtk
