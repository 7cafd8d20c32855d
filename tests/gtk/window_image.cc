/*
 * Captures a viewable X11 window's pixels as tightly packed 8-bit RGB and lets tests read single
 * pixels, count pixels that match a test, or save the image as PNG. capture opens its own display
 * connection and swallows X errors while it reads the image. It converts each pixel through the
 * image's channel masks, then syncs and restores the previous error handler.
 */
#include "gtk/window_image.h"

#include <bit>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace drukvink::test_support {
namespace {

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroy {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// A window that goes away between the look-up and the read raises an X error; it is a failed
// capture, not the end of the test process.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Shifts the masked bits down and scales them to 0..255. For example, a 5-bit mask 0xF800 holding
// the value 16 gives 16 * 255 / 31 = 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
    const unsigned long top = mask >> std::countr_zero(mask);
    return static_cast<std::uint8_t>(value * 255 / top);
}

}  // namespace

std::optional<WindowImage> WindowImage::capture(const std::string& display_name,
                                                const std::string& window_id) {
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(display_name.c_str()));
    if (!display) return std::nullopt;
    const auto previous = XSetErrorHandler(ignore_x_error);
    // window_id must be a decimal number; std::stoul throws on text that is not one.
    const Window window = std::stoul(window_id);
    XWindowAttributes attributes{};
    std::optional<WindowImage> captured;
    // A window that is not viewable, or whose attributes cannot be read, yields none.
    if (XGetWindowAttributes(display.get(), window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
        std::unique_ptr<XImage, ImageDestroy> image(XGetImage(
            display.get(), window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap));
        if (image) {
            std::vector<std::uint8_t> rgb;
            rgb.reserve(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
            for (int y = 0; y < attributes.height; ++y) {
                for (int x = 0; x < attributes.width; ++x) {
                    const unsigned long pixel = XGetPixel(image.get(), x, y);
                    rgb.push_back(channel(pixel, image->red_mask));
                    rgb.push_back(channel(pixel, image->green_mask));
                    rgb.push_back(channel(pixel, image->blue_mask));
                }
            }
            captured.emplace(attributes.width, attributes.height, std::move(rgb));
        }
    }
    // XSync runs before the handler is restored, so errors from requests already sent still reach
    // ignore_x_error.
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    return captured;
}

// Row-major, three bytes per pixel; x and y must lie within the image.
Rgb WindowImage::at(int x, int y) const {
    const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {rgb_[at], rgb_[at + 1], rgb_[at + 2]};
}

std::size_t WindowImage::count(const std::function<bool(Rgb)>& check) const {
    std::size_t found = 0;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            if (check(at(x, y))) ++found;
        }
    }
    return found;
}

std::string WindowImage::save_png(const std::filesystem::path& file) const {
    // The pixbuf wraps rgb_ without copying it; the rowstride is width * 3 with no padding, and
    // the null destroy function leaves ownership with the vector.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb_.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_,
                                                 height_, width_ * 3, nullptr, nullptr);
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    // Returns an empty string on success, else "file: message".
    if (saved != FALSE) return {};
    std::string why = error != nullptr ? error->message : "unknown failure";
    if (error != nullptr) g_error_free(error);
    return file.string() + ": " + why;
}

}  // namespace drukvink::test_support
