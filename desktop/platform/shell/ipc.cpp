// Commands from pages: the IPC scheme, the permission check and routing.
//
// A page sends POST corvanta-ipc://localhost/<command> with a JSON object as
// the body. The engine sets the request's Origin header itself, so it tells
// the boot page apart from a framed page of another origin; the sending web
// view gives the window label. Nothing in the body is trusted for either.

#include "facilities/acl.hpp"
#include "shell_impl.hpp"
#include "ui_thread.hpp"

#include <atomic>
#include <format>

namespace corvanta::shell {

namespace {

// Far above any real command's arguments; a body this large is a fault.
constexpr gsize kMaxBody = 8 * 1024 * 1024;

constexpr unsigned kResolved = 200;
constexpr unsigned kRejected = 400;

std::string origin_of(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin ? origin : "";
}

Result<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return std::string();
    std::string body;
    char chunk[16384];
    for (;;) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
        if (n < 0) {
            std::string text = error->message;
            g_error_free(error);
            g_object_unref(stream);
            return fail(std::format("Could not read the command: {}", text));
        }
        if (n == 0) break;
        body.append(chunk, static_cast<size_t>(n));
        if (body.size() > kMaxBody) {
            g_object_unref(stream);
            return fail("The command's arguments are too large");
        }
    }
    g_object_unref(stream);
    return body;
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, const std::string& origin, unsigned status,
                    const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, status == kResolved ? "OK" : "Rejected");
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Pages of other origins may read their rejection; they get nothing else.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------
// Responder

struct Responder::State {
    GPtr<WebKitURISchemeRequest> request;
    std::string origin;
    std::string command;
    std::atomic<bool> answered{false};

    void answer(unsigned status, std::string body) {
        if (answered.exchange(true)) return;
        // The request object belongs to the UI thread; it travels there whole.
        run_on_ui_thread([request = std::move(request), origin = origin, status, body = std::move(body)] {
            finish_request(request.get(), origin, status, body);
        });
    }

    ~State() {
        if (!answered) answer(kRejected, Json(std::format("Command {} ended without an answer", command)).dump());
    }
};

void Responder::resolve(Json value) const { state_->answer(kResolved, value.dump()); }

void Responder::reject(std::string error) const { state_->answer(kRejected, Json(std::move(error)).dump()); }

// ---------------------------------------------------------------------------
// The scheme handler

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const std::string origin = origin_of(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        finish_request(request, origin, kResolved, "");
        return;
    }

    auto state = std::make_shared<Responder::State>();
    state->request = GPtr<WebKitURISchemeRequest>::ref(request);
    state->origin = origin;
    Responder responder(state);

    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    char* decoded = g_uri_unescape_string(raw_path && *raw_path == '/' ? raw_path + 1 : (raw_path ? raw_path : ""),
                                          nullptr);
    if (!decoded) {
        responder.reject("The command name is not valid");
        return;
    }
    const std::string command = decoded;
    g_free(decoded);
    state->command = command;

    View* view = shell->find_view(webkit_uri_scheme_request_get_web_view(request));
    if (!view) {
        responder.reject(std::format("Command {} not allowed by ACL", command));
        return;
    }
    if (!method || std::string_view(method) != "POST") {
        responder.reject("Commands are sent with POST");
        return;
    }
    // The permission check comes before anything the sender wrote is parsed.
    if (auto allowed = acl::check_command(command, {.window_label = view->label,
                                                     .local_origin = shell->is_local_origin(origin)});
        !allowed) {
        responder.reject(allowed.error());
        return;
    }
    auto body = read_body(request);
    if (!body) {
        responder.reject(body.error());
        return;
    }
    Json args = body->empty() ? Json::object() : Json::parse(*body, nullptr, false);
    if (args.is_discarded()) {
        responder.reject(std::format("The arguments of {} are not valid JSON", command));
        return;
    }
    if (!args.is_object()) {
        responder.reject(std::format("The arguments of {} must be a JSON object", command));
        return;
    }
    shell->handle_command(*view, origin, command, std::move(args), std::move(responder));
}

void Shell::handle_command(View& view, const std::string& origin, const std::string& command, Json args,
                           Responder responder) {
    // The internal channel fetch is exempt from the grant table, not from
    // the sender check: only the window's own page may drain its channels.
    if (command == "plugin:__channel|fetch" && !is_local_origin(origin)) {
        responder.reject(std::format("Command {} not allowed by ACL", command));
        return;
    }
    const Invoke call{.command = command, .args = std::move(args), .window_label = view.label};
    const AppHandle app = handle();
    try {
        if (serve_core(view, call, responder)) return;
        if (command.starts_with("plugin:")) {
            const std::string_view rest = std::string_view(command).substr(7);
            const std::string_view name = rest.substr(0, rest.find('|'));
            for (const Plugin& plugin : plugins_) {
                if (plugin.name == name && plugin.commands && plugin.commands(app, call, responder)) return;
            }
        } else if (invoke_handler_ && invoke_handler_(app, call, responder)) {
            return;
        }
        responder.reject(std::format("Command {} not found", command));
    } catch (const std::exception& error) {
        responder.reject(error.what());
    }
}

}  // namespace corvanta::shell
