#pragma once

#include <string>
#include <string_view>

#include "app/runtime.h"

namespace drukvink {

// A body fit for a dialog: markup dropped, control characters and runs of white space made
// single spaces, at most 400 characters (then "…"), "Onbekende fout" when nothing is left.
[[nodiscard]] std::string clean_dialog_body(std::string_view body);

// Shows an error dialog on the main thread and returns at once.
void show_error_dialog(Runtime& runtime, const std::string& title, std::string_view body);

}  // namespace drukvink
