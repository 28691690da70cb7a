// Desktop entry files that someone else may have written: what parses is
// written back byte for byte, and an Exec value set from any argument reads
// back as it was set.

#include "../fuzz_input.hpp"

#include "base/result.hpp"
#include "base/text.hpp"
#include "facilities/desktop_entry.hpp"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [text, argument] = fuzz::fields<2>(fuzz::text_of(data, size));
    auto file = desktop_entry::parse(text);
    if (!file) return 0;
    fuzz::require(desktop_entry::serialize(*file) == text, "an entry is written back as it was read");

    // Entries are UTF-8 throughout, so only a UTF-8 argument can read back.
    if (!is_valid_utf8(argument)) return 0;
    const std::string value = desktop_entry::escape_value(desktop_entry::exec_argument(argument));
    fuzz::require(desktop_entry::set(*file, "Desktop Entry", "Exec", value), "the main group takes a key");
    const auto again = desktop_entry::parse(desktop_entry::serialize(*file));
    fuzz::require(again.has_value(), "an edited entry still parses");
    fuzz::require(desktop_entry::get(*again, "Desktop Entry", "Exec") == value, "a set value reads back");
    return 0;
}
