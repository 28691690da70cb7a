// Commands from pages: the IPC scheme, the permission check and routing.
//
// A page sends POST corvanta-ipc://localhost/<command> with a JSON object as
// the body. The engine sets the request's Origin header itself, so it tells
// the boot page apart from a framed page of another origin; the sending web
// view gives the window label. Nothing in the body is trusted for either.

#include "host.hpp"

#include "base/log.hpp"
#include "facilities/acl.hpp"
#include "gobject/ownership.hpp"
#include "shell/fatal.hpp"
#include "ui_thread.hpp"
#include "window.hpp"

#include <format>

namespace corvanta::shell {

namespace {

// Far above any real command's arguments; a body this large is a fault.
constexpr gsize kMaxBody = 8 * 1024 * 1024;
// Larger bodies are parsed off the UI thread.
constexpr gsize kParseOnUiThread = 4 * 1024;

std::string origin_of(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin ? origin : "";
}

Result<std::string> read_body(WebKitURISchemeRequest* request) {
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!stream) return std::string();
    std::string body;
    char chunk[16384];
    for (;;) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &error);
        if (n < 0) return fail(std::format("Could not read the command: {}", take_message(error)));
        if (n == 0) return body;
        body.append(chunk, static_cast<size_t>(n));
        if (body.size() > kMaxBody) return fail("The command's arguments are too large");
    }
}

void finish_request(WebKitURISchemeRequest* request, const std::string& origin, bool resolved,
                    const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), resolved ? 200 : 400, resolved ? "OK" : "Rejected");
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Pages of other origins may read their rejection; they get nothing else.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The command name in the request's path, percent-decoded.
std::optional<std::string> command_of(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path) return std::string();
    if (*path == '/') ++path;
    char* decoded = g_uri_unescape_string(path, nullptr);
    if (!decoded) return std::nullopt;
    std::string command = decoded;
    g_free(decoded);
    return command;
}

// A request refused before its command runs is answered with the reason.
void refuse_unless(const Status& admitted, const Responder& responder) {
    if (!admitted) responder.reject(admitted.error());
}

}  // namespace

namespace {

// Parses the arguments and hands the call to the UI thread, where it is routed.
Status dispatch_on_ui_thread(Host* host, const std::string& command, const std::string& label, std::string_view body,
                             const Responder& responder) {
    Json args = CORVANTA_TRY(parse_arguments(command, body));
    run_on_ui_thread([host, call = Invoke{.command = command, .args = std::move(args), .window_label = label},
                      responder] { host->dispatch(call, responder); });
    return {};
}

// Everything a request passes before its command runs: a name, a window of
// ours that sent it, POST, the permission check, and a body that parses.
Status admit(WebKitURISchemeRequest* request, Host* host, const std::optional<std::string>& command, const char* method,
             const std::string& origin, const Responder& responder) {
    if (!command) return fail("The command name is not valid");
    Window* window = host->find_window(webkit_uri_scheme_request_get_web_view(request));
    if (!window) return fail(std::format("Command {} not allowed by ACL", *command));
    if (!method || std::string_view(method) != "POST") return fail("Commands are sent with POST");
    // The permission check comes before anything the sender wrote is parsed.
    const acl::Caller caller{.window_label = window->label(), .local_origin = host->is_local_origin(origin)};
    CORVANTA_TRY(acl::check_command(*command, caller));

    std::string body = CORVANTA_TRY(read_body(request));
    if (body.size() <= kParseOnUiThread) return dispatch_on_ui_thread(host, *command, window->label(), body, responder);
    // Parsing a large body takes milliseconds the window would not draw in,
    // so anything past a small command is read on a thread of its own.
    run_in_background("reading a command",
                      [host, command = *command, label = window->label(), responder, body = std::move(body)] {
                          refuse_unless(dispatch_on_ui_thread(host, command, label, body, responder), responder);
                      });
    return {};
}

void serve_checked(WebKitURISchemeRequest* request, Host* host) {
    const std::string origin = origin_of(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        finish_request(request, origin, true, "");
        return;
    }

    const std::optional<std::string> command = command_of(request);
    // The answer travels to the UI thread whole, with its own reference to
    // the request, whichever thread settles the call.
    const Responder responder(command.value_or(""), [request = GObjectPtr<WebKitURISchemeRequest>::ref(request),
                                                     origin](bool resolved, std::string body) {
        run_on_ui_thread([request, origin, resolved, body = std::move(body)] {
            finish_request(request.get(), origin, resolved, body);
        });
    });
    refuse_unless(admit(request, host, command, method, origin, responder), responder);
}

}  // namespace

void serve_ipc(WebKitURISchemeRequest* request, gpointer host) {
    // Nothing a page sends may unwind into WebKit. A call whose responder
    // exists is rejected as it unwinds; anything earlier leaves a line here.
    try {
        serve_checked(request, static_cast<Host*>(host));
    } catch (const std::exception& error) {
        log_line(std::format("A command could not be handled: {}", error.what()));
    }
}

}  // namespace corvanta::shell
