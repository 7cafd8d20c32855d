/*
 * Stores a handful of install settings as one flat JSON object. The kFields table ties each key to
 * a Settings member, and the same table drives both SettingsReader, a SAX reader that fills
 * members while it rejects malformed documents, and serialize_settings, which writes members in
 * table order. Loading falls back to all-unset settings on any read or parse failure. Saving goes
 * through a temporary file and logs its failures. update_settings does load, change and save in
 * one call, and migration copies the first version's file once, when no file exists yet.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/data_dir.h"
#include "logging/log.h"
#include "util/file_io.h"

namespace drukvink::settings {
namespace {

// A settings file is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

using BoolField = std::optional<bool> Settings::*;
using TextField = std::optional<std::string> Settings::*;

// The variant's alternative fixes the JSON type a key expects: BoolField wants true/false,
// TextField wants a string.
struct Field {
    std::string_view key;
    std::variant<BoolField, TextField> member;
};

// The file's member order.
constexpr std::array<Field, 7> kFields{{
    {"firstRunDone", &Settings::first_run_done},
    {"autostartWanted", &Settings::autostart_wanted},
    {"autostartRejectedShown", &Settings::autostart_rejected_shown},
    {"hideHintShown", &Settings::hide_hint_shown},
    {"migratedFrom", &Settings::migrated_from},
    {"installId", &Settings::install_id},
    {"lastVersion", &Settings::last_version},
}};

// Linear search; nullptr for an unknown key, which makes the reader accept and drop that key's
// value.
const Field* find_field(std::string_view key) {
    for (const Field& field : kFields) {
        if (field.key == key) {
            return &field;
        }
    }
    return nullptr;
}

// Reads the document in one pass without building it: top-level members of known keys are
// stored, everything nested is skipped, and any breach of the rules stops the parse.
class SettingsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled as the parse proceeds; meaningful only when sax_parse returns true.
    Settings settings;

    // Null is accepted for any member, known or not, and leaves the field as it was (unset).
    bool null() override { return value_is(Kind::Null); }
    bool boolean(bool value) override {
        if (!value_is(Kind::Bool)) {
            return false;
        }
        // value_is has already checked that a known key holds a BoolField, so std::get cannot
        // throw here.
        if (at_member() && current_) {
            settings.*std::get<BoolField>(current_->member) = value;
        }
        return true;
    }
    bool number_integer(number_integer_t) override { return value_is(Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return value_is(Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return value_is(Kind::Other); }
    bool string(string_t& value) override {
        if (!value_is(Kind::Text)) {
            return false;
        }
        if (at_member() && current_) {
            settings.*std::get<TextField>(current_->member) = std::move(value);
        }
        return true;
    }
    bool binary(binary_t&) override { return false; }

    // The first object opens the document and moves depth_ to 1. Later objects are allowed only as
    // values of unknown keys or deeper; {"firstRunDone": {}} fails.
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (!value_is(Kind::Other)) {
            return false;
        }
        ++depth_;
        return true;
    }
    // Keys inside nested values are ignored. A repeated top-level key, known or unknown, fails the
    // whole parse.
    bool key(string_t& key) override {
        if (depth_ != 1) {
            return true;
        }
        for (const auto& seen : seen_keys_) {
            if (seen == key) {
                return false;
            }
        }
        seen_keys_.push_back(key);
        current_ = find_field(key);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    // Depth 0 means a top-level array, which is refused; arrays are otherwise allowed only where
    // any value is.
    bool start_array(std::size_t) override {
        if (depth_ == 0 || !value_is(Kind::Other)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Returning false makes sax_parse return false, which parse_settings turns into none.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Kind { Null, Bool, Text, Other };

    [[nodiscard]] bool at_member() const { return depth_ == 1; }

    // Whether a value of this kind may stand where it is. The top level must be an object;
    // a known member must have its own type or null; nested and unknown values are free.
    [[nodiscard]] bool value_is(Kind kind) const {
        // No object open yet: a bare scalar document such as true is rejected.
        if (depth_ == 0) {
            return false;
        }
        // Examples: {"firstRunDone": "yes"} fails (Text vs BoolField); {"firstRunDone": null}
        // leaves it unset; {"x": {"firstRunDone": "yes"}} passes, because depth 2 is never
        // checked.
        if (!at_member() || current_ == nullptr || kind == Kind::Null) {
            return true;
        }
        const bool wants_bool = std::holds_alternative<BoolField>(current_->member);
        return wants_bool ? kind == Kind::Bool : kind == Kind::Text;
    }

    // 0 before the document opens, 1 inside the top object, higher inside nested values.
    int depth_ = 0;
    const Field* current_ = nullptr;
    std::vector<std::string> seen_keys_;
};

}  // namespace

std::filesystem::path settings_file_path() {
    return config::data_dir() / "settings.json";
}

// strict=true makes text after the closing brace a failure.
std::optional<Settings> parse_settings(std::string_view text) {
    SettingsReader reader;
    const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    if (!ok) {
        return std::nullopt;
    }
    return std::move(reader.settings);
}

// Unset fields are left out. Booleans are written literally, strings through json::dump for
// escaping. With only firstRunDone=true and installId "a", the result is {, then   "firstRunDone":
// true, and   "installId": "a" on their own lines, then }.
Result<std::string> serialize_settings(const Settings& settings) {
    std::string out = "{";
    bool first = true;
    try {
        for (const Field& field : kFields) {
            std::string value;
            if (const auto* flag = std::get_if<BoolField>(&field.member)) {
                const auto& v = settings.**flag;
                if (!v) continue;
                value = *v ? "true" : "false";
            } else {
                const auto& v = settings.*std::get<TextField>(field.member);
                if (!v) continue;
                value = nlohmann::json(*v).dump();
            }
            out += first ? "\n" : ",\n";
            out += fmt::format("  \"{}\": {}", field.key, value);
            first = false;
        }
    } catch (const nlohmann::json::exception& e) {
        return failure(e.what());
    }
    // No field was written: the result is exactly "{}".
    out += first ? "}" : "\n}";
    return out;
}

// Missing, unreadable and unparsable files all give the same all-unset Settings, so callers cannot
// tell them apart.
Settings load_settings_file(const std::filesystem::path& file) {
    auto text = read_file(file, kMaxSettingsBytes);
    if (!text) {
        return {};
    }
    return parse_settings(*text).value_or(Settings{});
}

Settings load_settings() {
    return load_settings_file(settings_file_path());
}

namespace {

// The file is replaced through a temporary beside it, so that a crash or a full disk while
// writing leaves the old settings rather than an empty or half-written file.
Result<void> replace_settings_file(const std::filesystem::path& file, std::string_view text) {
    // The temporary file is named settings.json.tmp, next to the target in the same directory.
    auto temp = file;
    temp += ".tmp";
    return replace_file(file, temp, text);
}

}  // namespace

// When serialization fails, nothing is written and the existing file stays as it was.
void save_settings_file(const std::filesystem::path& file, const Settings& settings) {
    auto text = serialize_settings(settings);
    if (!text) {
        logging::log_line(fmt::format("Settings serialiseren mislukt: {}", text.error()));
        return;
    }
    if (auto written = replace_settings_file(file, *text); !written) {
        logging::log_line(fmt::format("Settings opslaan mislukt: {}", written.error()));
    }
}

void save_settings(const Settings& settings) {
    save_settings_file(settings_file_path(), settings);
}

// Reads the file fresh, so fields that another writer saved since this process last loaded are
// carried over. An unreadable file starts the change from all unset.
void update_settings(const std::function<void(Settings&)>& change) {
    const auto file = settings_file_path();
    Settings settings = load_settings_file(file);
    change(settings);
    save_settings_file(file, settings);
}

std::optional<std::filesystem::path> v1_settings_path() {
    if (auto base = config::user_data_home()) {
        return *base / "tronkveld Drukvink" / "settings.json";
    }
    return std::nullopt;
}

void migrate_v1_settings_file(const std::filesystem::path& file,
                              const std::optional<std::filesystem::path>& v1_file) {
    struct stat info {};
    // An existing settings file (stat succeeds) means migration has already happened or is not
    // needed; this keeps the copy to once.
    if (::stat(file.c_str(), &info) == 0 || !v1_file) {
        return;
    }
    if (::stat(v1_file->c_str(), &info) != 0) {
        return;
    }
    auto old_text = read_file(*v1_file, kMaxSettingsBytes);
    if (!old_text) {
        return;
    }
    auto settings = parse_settings(*old_text);
    // An unparsable v1 file is left alone, and no settings file is created.
    if (!settings) {
        return;
    }
    settings->migrated_from = "1.x";
    auto text = serialize_settings(*settings);
    (void)replace_settings_file(file, text ? *text : *old_text);
    logging::log_line(fmt::format("Instellingen overgenomen van v1: {}", v1_file->string()));
}

void migrate_v1_settings() {
    migrate_v1_settings_file(settings_file_path(), v1_settings_path());
}

}  // namespace drukvink::settings
