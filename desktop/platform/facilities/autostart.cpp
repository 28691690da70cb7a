/*
 * Turns launch at login on and off by writing or deleting a single desktop entry file, keeping no
 * state of its own. Each operation works out the file's path again from the home directory and
 * product name, so enable, is_enabled and disable agree only when given the same two values.
 */
#include "facilities/autostart.hpp"

#include "facilities/desktop_entry.hpp"

#include "base/files.hpp"

#include <system_error>

namespace corvanta::autostart {

namespace fs = std::filesystem;

namespace {

Result<fs::path> entry_path(const Settings& settings) {
    if (!settings.home_dir) return fail("Could not determine the home directory");
    return *settings.home_dir / ".config" / "autostart" / (settings.product_name + ".desktop");
}

}  // namespace

Result<Settings> settings_for(const shell::PathService& paths, std::string product_name,
                              std::vector<std::string> args) {
    auto program = paths.program();
    if (!program) return fail("Could not determine the path of the running program");
    return Settings{paths.home_dir(), std::move(product_name), std::move(*program), std::move(args)};
}

std::string entry_text(const Settings& settings) {
    // Plain paths and arguments go in as they are; only ones with spaces or
    // other reserved characters are quoted, so the desktop splits the line
    // back into the same arguments.
    std::string args;
    for (size_t i = 0; i < settings.args.size(); ++i) {
        if (i > 0) args += ' ';
        args += desktop_entry::exec_argument(settings.args[i]);
    }
    const std::string name = desktop_entry::escape_value(settings.product_name);
    // Quoting comes first, for the Exec syntax, and escaping second, for the file syntax. An
    // argument a\b becomes "a\\b" and then "a\\\\b" in the file; reading undoes the two layers in
    // reverse.
    const std::string exec =
        desktop_entry::escape_value(desktop_entry::exec_argument(settings.executable.native()) + " " + args);
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
           "startup script\nExec=" + exec + "\nStartupNotify=false\nTerminal=false";
}

Result<bool> is_enabled(const Settings& settings) {
    const fs::path path = CORVANTA_TRY(entry_path(settings));
    std::error_code error;
    const bool exists = fs::exists(path, error);
    // A missing file sets no error here and simply yields false; an error means the check itself
    // failed.
    if (error) return fail(os_error_text(error));
    return exists;
}

Status enable(const Settings& settings) {
    const fs::path path = CORVANTA_TRY(entry_path(settings));
    CORVANTA_TRY(files::create_directories(path.parent_path()));
    return files::write(path, entry_text(settings));
}

Status disable(const Settings& settings) {
    const fs::path path = CORVANTA_TRY(entry_path(settings));
    std::error_code error;
    // Removing a file that is not there sets no error either, so disabling twice succeeds.
    fs::remove(path, error);
    if (error) return fail(os_error_text(error));
    return {};
}

}  // namespace corvanta::autostart
