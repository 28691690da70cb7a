#include "updater/privilege.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

#include <sodium.h>

#include <charconv>
#include <format>

#include <unistd.h>

extern char** environ;

namespace corvanta::updater {

namespace {

constexpr const char* kAuthFailed = "Authentication failed or was cancelled";
constexpr const char* kPasswordPrompt = "Enter your password to install the update:";

// A dialog finds the display and the session bus through these, and the
// X authority file (or its settings) through HOME; the language variables
// let it and the package tool speak the user's language. They name places
// and languages, never code to load.
constexpr std::string_view kPassed[] = {
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_SESSION_TYPE",
    "HOME",
    "LANG",
    "LANGUAGE",
};

bool passed(std::string_view name) {
    for (const auto allowed : kPassed)
        if (name == allowed) return true;
    // LC_ALL, LC_MESSAGES and the other locale categories.
    return name.starts_with("LC_") && name.size() > 3;
}

// Opens the package's descriptor in the program ($1 its pid, $3 the
// descriptor's number) before anything else, then reads the process's start
// time: field 22 of its stat line, the 20th word after the last ") " that
// ends its name ($2 the time the program started at). A process that is no
// longer the program (or none at all) stops it here. Only then does the tool
// (the arguments after the first three) get the descriptor this shell holds,
// through the shell's own pid, which the tool keeps once it replaces the
// shell. The lines of the stat file are joined, so a name with a line break
// cannot cut the line short.
constexpr const char* kInstallScript =
    R"(command exec 3<"/proc/$1/fd/$3" || exit 125; stat=; )"
    R"(while IFS= read -r line || [ -n "$line" ]; do stat="$stat $line"; done <"/proc/$1/stat" || exit 125; )"
    R"(set -f; n=0; for word in ${stat##*") "}; do n=$((n + 1)); [ "$n" = 20 ] && break; done; )"
    R"([ "$n" = 20 ] && [ "$word" = "$2" ] || exit 125; shift 3; exec "$@" "/proc/$$/fd/3")";

process::Command command_for(const char* program, std::vector<std::string> args, const Environment& environment) {
    return {.program = program, .args = std::move(args), .env = environment, .clear_env = true};
}

void wipe(std::string& secret) {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

bool is_program(const char* path) { return ::access(path, X_OK) == 0; }

// Asks the user for their password with the first dialog program there is.
// A cancelled dialog or an empty answer gives nothing.
std::optional<std::string> ask_password(const Environment& environment) {
    process::Command dialog;
    if (is_program(system_programs::kZenity)) {
        dialog = command_for(
            system_programs::kZenity,
            {"--password", "--title=Authentication Required", std::string("--text=") + kPasswordPrompt}, environment);
    } else if (is_program(system_programs::kKdialog)) {
        dialog = command_for(system_programs::kKdialog, {"--password", kPasswordPrompt}, environment);
    } else {
        return std::nullopt;
    }
    dialog.output = process::Capture{};
    auto outcome = process::run(dialog);
    if (!outcome) return std::nullopt;
    std::string password(trim_ascii(outcome->output));
    wipe(outcome->output);
    if (outcome->exit_status != 0 || password.empty()) {
        wipe(password);
        return std::nullopt;
    }
    return password;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

}  // namespace

Environment privileged_environment(std::span<const char* const> ours) {
    Environment environment{{"PATH", system_programs::kSearchPath}};
    for (const char* entry : ours) {
        const std::string_view text(entry);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos || !passed(text.substr(0, equals))) continue;
        environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

Environment privileged_environment() {
    size_t count = 0;
    while (environ != nullptr && environ[count] != nullptr) ++count;
    return privileged_environment(std::span<const char* const>(environ, count));
}

std::optional<std::uint64_t> start_time_from_stat(std::string_view stat) {
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(name_end + 1);
    // Field 3 is the first word after the name; field 22 is the 20th.
    for (int field = 3;; ++field) {
        const size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const std::string_view word = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(word.size());
        if (field < 22) continue;
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
        return value;
    }
}

std::vector<std::string> install_from_descriptor(const std::vector<std::string>& tool, int pid,
                                                 std::uint64_t start_time, int fd) {
    std::vector<std::string> command{system_programs::kShell, "-c",
                                     kInstallScript,          "corvanta-install",
                                     std::to_string(pid),     std::to_string(start_time),
                                     std::to_string(fd)};
    command.insert(command.end(), tool.begin(), tool.end());
    return command;
}

Status run_as_administrator(const std::vector<std::string>& command, const Environment& environment,
                            std::string_view shown) {
    const std::string named = shown.empty() ? joined(command) : std::string(shown);
    if (is_program(system_programs::kPkexec)) {
        const auto outcome = process::run(command_for(system_programs::kPkexec, command, environment));
        if (outcome && outcome->exit_status == 0) return {};
        // pkexec answers 126 when the user dismissed or was refused the
        // authorization and 127 when none could be asked for; any other
        // status is the package tool's own, and running it again through
        // sudo would only fail the same way.
        if (outcome && outcome->signal == 0 && outcome->exit_status != 126 && outcome->exit_status != 127)
            return fail(
                std::format("the update install command `{}` failed with exit status {}", named, outcome->exit_status));
    }

    auto password = ask_password(environment);
    if (!password) return fail(kAuthFailed);
    if (!is_program(system_programs::kSudo)) {
        wipe(*password);
        return fail(std::format("could not find {} to install the update", system_programs::kSudo));
    }
    process::Command as_root = command_for(system_programs::kSudo, command, environment);
    as_root.args.insert(as_root.args.begin(), "-S");
    as_root.input = *password + "\n";
    wipe(*password);
    const auto outcome = process::run(as_root);
    wipe(std::get<std::string>(as_root.input));
    if (!outcome) return fail(std::format("could not run the update install: {}", outcome.error()));
    if (outcome->exit_status != 0)
        return fail(
            std::format("the update install command `{}` failed with exit status {}", named, outcome->exit_status));
    return {};
}

}  // namespace corvanta::updater
