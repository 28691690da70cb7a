// The asset scheme: the boot page's files, served from the compiled-in set.

#include "web_context.hpp"

#include "assets/assets.hpp"
#include "gobject/ownership.hpp"

#include <string>

namespace corvanta::shell {

// `assets` must point to an AssetSet, because the cast cannot check it. Each path through here
// finishes the request exactly once, with an error or with a response.
void serve_asset(WebKitURISchemeRequest* request, gpointer assets) {
    auto served =
        assets::serve(*static_cast<const assets::AssetSet*>(assets), webkit_uri_scheme_request_get_path(request));
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap because the bytes point into it instead of copying it. The stream
    // may be read after this function has returned, and the string is deleted only when the last
    // reference to the bytes goes.
    auto* body = new std::string(std::move(served->body));
    const gsize size = body->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer owner) { delete static_cast<std::string*>(owner); }, body);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so this drops only ours.
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), served->media_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace corvanta::shell
