#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drukvink::test_support {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// What a window shows, read from the X server: its client area, row by row.
class WindowImage {
public:
    WindowImage(int width, int height, std::vector<std::uint8_t> rgb)
        : width_(width), height_(height), rgb_(std::move(rgb)) {}

    // Reads a mapped window of an X display; none when it is not mapped or cannot be read.
    [[nodiscard]] static std::optional<WindowImage> capture(const std::string& display,
                                                            const std::string& window_id);

    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] Rgb at(int x, int y) const;
    // How many pixels satisfy the check.
    [[nodiscard]] std::size_t count(const std::function<bool(Rgb)>& check) const;
    // Writes a PNG file; empty when written, else why not.
    [[nodiscard]] std::string save_png(const std::filesystem::path& file) const;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> rgb_;
};

}  // namespace drukvink::test_support
