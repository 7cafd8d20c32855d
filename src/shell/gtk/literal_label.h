#pragma once

#include <string>
#include <string_view>

namespace drukvink::shell::gtk {

// A button or menu text as GTK must be given it to show it as it is: an underscore would
// otherwise mark the next letter as a mnemonic.
[[nodiscard]] inline std::string literal_label(std::string_view text) {
    std::string label;
    label.reserve(text.size());
    for (const char c : text) {
        if (c == '_') label.push_back('_');
        label.push_back(c);
    }
    return label;
}

}  // namespace drukvink::shell::gtk
