// Resolves the application's capabilities into the grant table that the
// program compiles in. The permission files are the readable source; only the
// table this tool writes takes effect at run time, so every name a capability
// refers to must resolve here, or the build stops.
//
// Usage:
//   corvanta_grant_table --app-permissions FILE --facilities FILE
//                        --capability FILE [--capability FILE ...] --output FILE

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A failure in the input files; the message names the file or permission.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ScopeEntry {
    std::string facility;
    std::string url;
    bool allow;
    auto operator<=>(const ScopeEntry&) const = default;
};

// One permission as the files define it. A set (such as "default") only
// names other permissions; the rest allow or deny commands or carry scope.
struct Permission {
    std::set<std::string> allow;
    std::set<std::string> deny;
    std::vector<ScopeEntry> scope;
    std::vector<std::string> members;
};

struct Capability {
    std::string source;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

json load_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw InputError(path + ": cannot be read");
    try {
        return json::parse(in);
    } catch (const json::exception& error) {
        throw InputError(path + ": " + error.what());
    }
}

std::vector<std::string> string_list(const json& value, const std::string& what) {
    if (!value.is_array()) throw InputError(what + " must be a list of strings");
    std::vector<std::string> items;
    for (const json& item : value) {
        if (!item.is_string() || item.get<std::string>().empty())
            throw InputError(what + " must hold only non-empty strings");
        items.push_back(item.get<std::string>());
    }
    return items;
}

// Permission names spell a command with "-" where the command has "_".
std::string dashed(std::string command) {
    std::ranges::replace(command, '_', '-');
    return command;
}

// The name a page sends for a facility command: "core:window" commands go by
// "plugin:window|…", every other facility by its own name.
std::string command_prefix(const std::string& catalogue) {
    const std::string facility = catalogue.starts_with("core:") ? catalogue.substr(5) : catalogue;
    return "plugin:" + facility + "|";
}

class Registry {
public:
    void add(const std::string& id, Permission permission) {
        if (!permissions_.emplace(id, std::move(permission)).second)
            throw InputError("permission '" + id + "' is defined twice");
    }

    void load_application(const std::string& path) {
        const json doc = load_json(path);
        if (!doc.contains("permissions") || !doc["permissions"].is_array())
            throw InputError(path + ": expected a \"permissions\" list");
        for (const json& entry : doc["permissions"]) {
            if (!entry.is_object() || !entry.contains("identifier") || !entry["identifier"].is_string())
                throw InputError(path + ": every permission needs an \"identifier\"");
            const std::string id = entry["identifier"].get<std::string>();
            // Application permissions live outside every catalogue, so their
            // names must not look like catalogue references.
            if (id.find(':') != std::string::npos)
                throw InputError(path + ": application permission '" + id + "' must not contain ':'");
            Permission permission;
            const json commands = entry.value("commands", json::object());
            for (const auto& command : string_list(commands.value("allow", json::array()), id + " allow"))
                permission.allow.insert(command);
            for (const auto& command : string_list(commands.value("deny", json::array()), id + " deny"))
                permission.deny.insert(command);
            add(id, std::move(permission));
        }
    }

    void load_facilities(const std::string& path) {
        const json doc = load_json(path);
        if (!doc.contains("catalogues") || !doc["catalogues"].is_object())
            throw InputError(path + ": expected a \"catalogues\" object");
        for (const auto& [catalogue, body] : doc["catalogues"].items()) {
            if (!body.is_object()) throw InputError(path + ": catalogue '" + catalogue + "' must be an object");
            const std::string prefix = command_prefix(catalogue);
            for (const auto& command : string_list(body.value("commands", json::array()), catalogue + " commands")) {
                Permission allow, deny;
                allow.allow.insert(prefix + command);
                deny.deny.insert(prefix + command);
                add(catalogue + ":allow-" + dashed(command), std::move(allow));
                add(catalogue + ":deny-" + dashed(command), std::move(deny));
            }
            const json scopes = body.value("scopes", json::object());
            for (const auto& [name, scope] : scopes.items()) {
                Permission permission;
                const std::string facility = catalogue.starts_with("core:") ? catalogue.substr(5) : catalogue;
                for (const char* kind : {"allow", "deny"}) {
                    for (const json& item : scope.value(kind, json::array())) {
                        if (!item.is_object() || !item.contains("url") || !item["url"].is_string())
                            throw InputError(catalogue + ":" + name + ": scope entries need a \"url\"");
                        permission.scope.push_back({facility, item["url"].get<std::string>(), kind[0] == 'a'});
                    }
                }
                add(catalogue + ":" + name, std::move(permission));
            }
            if (body.contains("default")) {
                Permission set;
                // A member without a catalogue belongs to the catalogue that names it.
                for (auto member : string_list(body["default"], catalogue + " default")) {
                    if (member.find(':') == std::string::npos) member = catalogue + ":" + member;
                    set.members.push_back(std::move(member));
                }
                add(catalogue + ":default", std::move(set));
            }
        }
    }

    // Everything `id` grants, following sets down to commands and scope.
    void resolve(const std::string& id, const std::string& referrer, Permission& into,
                 std::vector<std::string>& path) const {
        const auto found = permissions_.find(id);
        if (found == permissions_.end())
            throw InputError("unknown permission '" + id + "' (referenced by " + referrer + ")");
        if (std::ranges::find(path, id) != path.end()) throw InputError("permission set '" + id + "' includes itself");
        path.push_back(id);
        const Permission& permission = found->second;
        into.allow.insert(permission.allow.begin(), permission.allow.end());
        into.deny.insert(permission.deny.begin(), permission.deny.end());
        into.scope.insert(into.scope.end(), permission.scope.begin(), permission.scope.end());
        for (const auto& member : permission.members) resolve(member, id, into, path);
        path.pop_back();
    }

    size_t size() const { return permissions_.size(); }

private:
    std::map<std::string, Permission> permissions_;
};

Capability load_capability(const std::string& path) {
    const json doc = load_json(path);
    if (!doc.is_object()) throw InputError(path + ": expected an object");
    // The table can only express grants to our own pages; a capability for
    // remote pages would need URL patterns that nothing here checks.
    if (!doc.value("local", true) || doc.contains("remote"))
        throw InputError(path + ": only capabilities for the local origin are supported");
    if (doc.contains("webviews")) throw InputError(path + ": webview patterns are not supported");
    Capability capability{path, string_list(doc.value("windows", json::array()), path + " windows"),
                          string_list(doc.value("permissions", json::array()), path + " permissions")};
    if (capability.windows.empty()) throw InputError(path + ": a capability must name at least one window");
    return capability;
}

// A C++ string literal for any text, bytes outside printable ASCII escaped.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        }
    }
    return out + "\"";
}

std::string generate(const std::map<std::string, std::set<std::string>>& grants, const std::set<ScopeEntry>& scope) {
    // Commands that share the same windows share one grant list.
    std::vector<std::set<std::string>> lists;
    std::map<std::string, size_t> list_of;
    for (const auto& [command, windows] : grants) {
        auto it = std::ranges::find(lists, windows);
        if (it == lists.end()) it = lists.insert(lists.end(), windows);
        list_of[command] = static_cast<size_t>(it - lists.begin());
    }

    std::ostringstream out;
    out << "// Generated by corvanta_grant_table from desktop/permissions and desktop/capabilities.\n"
           "// Do not edit: change the JSON files and rebuild.\n\n"
           "#include \"facilities/acl_table.hpp\"\n\n"
           "#include <algorithm>\n#include <array>\n#include <functional>\n\n"
           "namespace corvanta::acl::table {\n\nnamespace {\n\n";
    for (size_t i = 0; i < lists.size(); ++i) {
        out << "constexpr Grant kGrantList" << i << "[] = {";
        const char* separator = "";
        for (const auto& window : lists[i]) {
            out << separator << "{" << literal(window) << "}";
            separator = ", ";
        }
        out << "};\n";
    }
    out << "\nconstexpr std::array<std::string_view, " << grants.size() << "> kNames = {\n";
    for (const auto& [command, windows] : grants) out << "    " << literal(command) << ",\n";
    out << "};\n\nconstexpr std::array<std::span<const Grant>, " << grants.size() << "> kGrants = {\n";
    for (const auto& [command, windows] : grants)
        out << "    std::span<const Grant>(kGrantList" << list_of.at(command) << "),\n";
    out << "};\n\nconstexpr std::array<ScopeEntry, " << scope.size() << "> kScope = {{\n";
    for (const auto& entry : scope)
        out << "    {" << literal(entry.facility) << ", " << literal(entry.url) << ", "
            << (entry.allow ? "true" : "false") << "},\n";
    out << "}};\n\n"
           "// The check looks commands up by binary search, which needs this order.\n"
           "static_assert(std::ranges::adjacent_find(kNames, std::ranges::greater_equal{}) == kNames.end(),\n"
           "              \"command names must be sorted and unique\");\n\n"
           "}  // namespace\n\n"
           "std::span<const std::string_view> names() { return kNames; }\n"
           "std::span<const std::span<const Grant>> grants() { return kGrants; }\n"
           "std::span<const ScopeEntry> scope() { return kScope; }\n\n"
           "}  // namespace corvanta::acl::table\n";
    return out.str();
}

int run(int argc, char** argv) {
    std::vector<std::string> app_files, facility_files, capability_files;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw InputError("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--app-permissions")
            app_files.push_back(value);
        else if (flag == "--facilities")
            facility_files.push_back(value);
        else if (flag == "--capability")
            capability_files.push_back(value);
        else if (flag == "--output")
            output = value;
        else
            throw InputError("unknown option " + flag);
    }
    if (output.empty() || capability_files.empty()) throw InputError("need --output and at least one --capability");

    Registry registry;
    for (const auto& file : app_files) registry.load_application(file);
    for (const auto& file : facility_files) registry.load_facilities(file);

    std::map<std::string, std::set<std::string>> grants;  // command -> window patterns
    std::set<std::string> denied;
    std::set<ScopeEntry> scope;
    for (const auto& file : capability_files) {
        const Capability capability = load_capability(file);
        Permission resolved;
        for (const auto& id : capability.permissions) {
            std::vector<std::string> path;
            registry.resolve(id, capability.source, resolved, path);
        }
        for (const auto& command : resolved.allow)
            grants[command].insert(capability.windows.begin(), capability.windows.end());
        denied.insert(resolved.deny.begin(), resolved.deny.end());
        scope.insert(resolved.scope.begin(), resolved.scope.end());
    }
    // A deny anywhere wins over every allow, as a deny is meant to.
    for (const auto& command : denied) grants.erase(command);

    const std::string text = generate(grants, scope);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw InputError(output + ": cannot be written");
    std::cout << "grant table: " << grants.size() << " commands from " << registry.size() << " permissions\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "corvanta_grant_table: " << error.what() << "\n";
        return 1;
    }
}
