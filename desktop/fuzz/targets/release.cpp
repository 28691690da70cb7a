// A release feed's answer: the document, the release it describes, the
// download chosen for each kind of installation, and the metadata the page
// gets. The update keeps the whole document, so it is copied and written out
// as the program does.

#include "../fuzz_input.hpp"

#include "updater/facility.hpp"
#include "updater/release.hpp"

#include <optional>
#include <string>

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [body, target] = fuzz::fields<2>(fuzz::text_of(data, size));
    auto document = updater::parse_json_text(body);
    if (!document) {
        fuzz::require_sendable(document.error());
        return 0;
    }
    const Json kept = *document;
    auto release = updater::parse_release(kept);
    if (!release) {
        fuzz::require_sendable(release.error());
        return 0;
    }

    for (const char* kind : {"deb", "rpm", "appimage", ""}) {
        auto entry = updater::select_download(*release, std::nullopt, kind);
        if (!entry) fuzz::require_sendable(entry.error());
    }
    auto entry = updater::select_download(*release, std::string(target), "deb");
    if (!entry) {
        fuzz::require_sendable(entry.error());
        return 0;
    }
    const updater::Update update{.current_version = "0.72.0",
                                 .version = updater::to_string(release->version),
                                 .date = release->pub_date,
                                 .body = release->notes,
                                 .raw_json = kept,
                                 .download_url = entry->url,
                                 .signature = entry->signature,
                                 .proxy = std::nullopt};
    fuzz::require(Json::accept(to_text(updater::metadata_json(update, 1))), "update metadata serialises to JSON");
    return 0;
}
