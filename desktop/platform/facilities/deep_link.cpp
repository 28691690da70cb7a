#include "facilities/deep_link.hpp"

#include "facilities/desktop_entry.hpp"
#include "facilities/spawn.hpp"

#include "base/files.hpp"

namespace corvanta::deep_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "Desktop Entry";

// Whether `type` is one of the ";"-separated entries of a MimeType value
// ("\;" is an escaped semicolon inside an entry, not a separator).
bool lists_type(std::string_view value, std::string_view type) {
    std::string entry;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == ';') {
            if (entry == type) return true;
            entry.clear();
        } else if (value[i] == '\\' && i + 1 < value.size()) {
            entry += value[i];
            entry += value[++i];
        } else {
            entry += value[i];
        }
    }
    return false;
}

Status register_scheme(const RegisterSettings& settings, const fs::path& dir, const std::string& file_name,
                       const std::string& exec, const std::string& scheme) {
    const std::string type = "x-scheme-handler/" + scheme;
    const fs::path path = dir / file_name;

    // An existing entry may carry other types and keys the user or another
    // program put there; it is edited in place rather than replaced. An
    // unreadable or malformed one is replaced, as there is nothing to keep.
    std::string text;
    std::optional<desktop_entry::File> existing;
    if (auto old = files::read(path)) existing = desktop_entry::parse(*old);
    if (existing) {
        const std::string mime = desktop_entry::get(*existing, kGroup, "MimeType").value_or("");
        if (!lists_type(mime, type)) desktop_entry::set(*existing, kGroup, "MimeType", type + ";" + mime);
        desktop_entry::set(*existing, kGroup, "Exec", exec);
        text = desktop_entry::serialize(*existing);
    } else {
        text = "[Desktop Entry]\nType=Application\nName=" + desktop_entry::escape_value(settings.product_name) +
               "\nExec=" + exec + "\nTerminal=false\nMimeType=" + type + "\nNoDisplay=true\n";
    }
    CORVANTA_TRY(files::write(path, text));
    CORVANTA_TRY(facilities::run_program({"update-desktop-database", dir.native()}, settings.search_path));
    return facilities::run_program({"xdg-mime", "default", file_name, type}, settings.search_path);
}

}  // namespace

Result<RegisterSettings> settings_for(const shell::PathService& paths, std::string product_name,
                                      std::vector<std::string> schemes) {
    if (!paths.executable()) return fail("Could not determine the path of the running program");
    return RegisterSettings{.data_home = paths.data_home(),
                            .executable = *paths.executable(),
                            .appimage = paths.appimage(),
                            .product_name = std::move(product_name),
                            .schemes = std::move(schemes),
                            .search_path = paths.search_path()};
}

Status register_schemes(const RegisterSettings& settings) {
    if (!settings.data_home) return fail("Could not determine the user's data directory");
    const fs::path dir = *settings.data_home / "applications";
    CORVANTA_TRY(files::create_directories(dir));

    const std::string file_name = settings.executable.filename().native() + "-handler.desktop";
    const fs::path& target = settings.appimage ? *settings.appimage : settings.executable;
    // The path is always quoted, and escaped so that quotes, backslashes or
    // line breaks in it cannot change the line's meaning or add keys.
    const std::string exec = desktop_entry::escape_value(desktop_entry::exec_argument(target.native(), true) + " %u");

    for (const auto& scheme : settings.schemes) CORVANTA_TRY(register_scheme(settings, dir, file_name, exec, scheme));
    return {};
}

}  // namespace corvanta::deep_link
