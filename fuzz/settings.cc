// Any settings file text is read without a fault, and what is read is written back into a
// file that reads the same.
#include "settings/settings.h"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

using drukvink::fuzz::fail;
using drukvink::fuzz::require;
namespace settings = drukvink::settings;

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = settings::parse_settings(drukvink::fuzz::as_text(data, size));
    if (!parsed) {
        return 0;
    }
    // The reader only accepts well-formed UTF-8, so what it accepted can always be written.
    const auto text = settings::serialize_settings(*parsed);
    if (!text) fail("accepted settings can be written");
    const auto reread = settings::parse_settings(*text);
    if (!reread) fail("written settings can be read");
    require(*reread == *parsed, "settings survive a write and a read unchanged");
    const auto again = settings::serialize_settings(*reread);
    require(again && *again == *text, "writing is stable");
    return 0;
}
