/*
 * Turns error text into a short, plain dialog body and shows it as an error dialog. The dialog is
 * posted to the shell's main-thread queue, so callers on any thread return at once.
 */
#include "app/dialogs.h"

#include "util/utf8.h"

namespace drukvink {
namespace {

constexpr std::size_t kMaxDialogBodyChars = 400;

}  // namespace

std::string clean_dialog_body(std::string_view body) {
    std::u32string kept;
    bool in_tag = false;
    // Decoding after sanitize means the loop sees code points, so the 400 limit below counts
    // characters, not bytes. Everything from '<' up to and including the next '>' is replaced by
    // one space, so "a<b>c" becomes "a c".
    for (const char32_t c : utf8::decode(utf8::sanitize(body))) {
        if (c == U'<') {
            in_tag = true;
        } else if (c == U'>') {
            kept.push_back(U' ');
            in_tag = false;
        } else if (in_tag) {
            continue;
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            kept.push_back(U' ');
        } else {
            kept.push_back(c);
        }
    }
    std::string cleaned = utf8::collapse_white_space(utf8::encode(kept));
    if (cleaned.empty()) {
        return "Onbekende fout";
    }
    // A 450-character body keeps its first 400 characters plus the ellipsis, giving 401 in all.
    if (utf8::length(cleaned) > kMaxDialogBodyChars) {
        cleaned = std::string(utf8::prefix(cleaned, kMaxDialogBodyChars)) + "\u2026";
    }
    return cleaned;
}

void show_error_dialog(Runtime& runtime, const std::string& title, std::string_view body) {
    shell::Dialog dialog{.kind = shell::DialogKind::Error,
                         .title = title,
                         .text = clean_dialog_body(body),
                         .buttons = {"OK"}};
    // The dialog is moved into the posted task so it outlives this call; the answer callback
    // ignores which button was pressed.
    runtime.shell().post([&runtime, dialog = std::move(dialog)] {
        runtime.shell().show_dialog(dialog, [](auto) {});
    });
}

}  // namespace drukvink
