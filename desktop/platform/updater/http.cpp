/*
 * Performs one blocking HTTP GET through libcurl and streams the body to the caller's callbacks
 * instead of storing it. The request sets up a curl handle, and curl then calls back into the body
 * handler for each piece that arrives; both sides share one record on the stack. That record notes
 * why a transfer was stopped, since curl itself reports just a write error. After the transfer
 * these notes are read before curl's own result code, and they decide between an error and a
 * status.
 */
#include "updater/http.hpp"

#include "base/env.hpp"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <format>
#include <memory>
#include <mutex>

namespace corvanta::updater::http {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared by `get` and the curl callback. `abandoned` alone means the sink declined, which
// `get` does not treat as an error; `failed` and `too_large` make it fail.
struct Transfer {
    CURL* handle;
    const Sink* sink;
    std::uint64_t max_bytes;
    std::uint64_t received = 0;
    bool responded = false;
    bool abandoned = false;
    bool failed = false;
    bool too_large = false;
};

// The response is announced at the first body bytes, when the final status
// and headers of any redirect chain are known; a body-less answer is
// announced after the transfer instead.
bool announce(Transfer& transfer) {
    // Later chunks reuse the first verdict, so `on_response` runs at most once per transfer.
    if (transfer.responded) return !transfer.abandoned;
    transfer.responded = true;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // curl reports -1 when the length is unknown, which becomes an empty optional.
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::optional<std::uint64_t> announced =
        length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
    // An empty optional compares less than any number, so an unknown length passes here and the
    // running count in `on_body` enforces the limit.
    if (announced > transfer.max_bytes) {
        transfer.too_large = transfer.abandoned = true;
        return false;
    }
    transfer.abandoned = transfer.sink->on_response && !transfer.sink->on_response(status, announced);
    return !transfer.abandoned;
}

// Returning anything but the full length makes curl stop the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (!announce(transfer)) return CURL_WRITEFUNC_ERROR;
        // Counted before delivery: with a limit of 100, chunks of 60 and 50 bytes reach 110, so
        // the second is refused whole and the sink has seen 60.
        transfer.received += length;
        if (transfer.received > transfer.max_bytes) {
            transfer.too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (transfer.sink->on_chunk &&
            !transfer.sink->on_chunk({reinterpret_cast<const unsigned char*>(data), length})) {
            transfer.abandoned = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        // An exception must not unwind through the C library.
        transfer.failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The last entry wins and takes the later position: "Accept: a" followed by "accept: b" leaves
// just "accept: b".
Headers merged(const Headers& headers) {
    Headers result;
    for (const auto& [name, value] : headers) {
        std::erase_if(result,
                      [&](const auto& existing) { return strcasecmp(existing.first.c_str(), name.c_str()) == 0; });
        result.emplace_back(name, value);
    }
    return result;
}

}  // namespace

Result<long> get(const Request& request, const Sink& sink) {
    // curl's global setup must precede the first handle and run once, even when several threads
    // make their first request together.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return fail("could not create an HTTP request");
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : merged(request.headers)) {
        // curl drops a header given as "Name:" with nothing after it; "Name;"
        // is its spelling for a header that is really sent empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On failure the old list is untouched and still owned by `header_list`. On success the
        // returned head may be the same pointer, so ownership is released before the reset;
        // otherwise the reset would free the list it is about to keep.
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended) return fail("out of memory while building an HTTP request");
        (void)header_list.release();
        header_list.reset(extended);
    }

    // curl keeps plain pointers to this buffer, `transfer` and the header list, so they must stay
    // in place while the transfer runs.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer{.handle = curl, .sink = &sink, .max_bytes = request.max_bytes};
    const char* protocols = request.https_only ? "https" : "http,https";

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects are limited separately from the first URL; without this an https request could be
    // led on to http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    // Signals cannot be used for timeouts on the background threads we run on.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // This bounds the whole transfer, body included, and curl takes 0 as no limit.
    if (request.timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.proxy) curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy->c_str());
    // libcurl otherwise uses the trust store fixed when it was built; the
    // usual variables let a system (or a test) point it somewhere else.
    const auto file = env::get("SSL_CERT_FILE");
    if (file && !file->empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
    const auto dir = env::get("SSL_CERT_DIR");
    if (dir && !dir->empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());

    const CURLcode code = curl_easy_perform(curl);
    // The flags come before `code`, because each of these stops looks like the same write error to
    // curl.
    if (transfer.failed) return fail("the response could not be handled");
    if (transfer.too_large) return fail(std::format("the response is larger than {} bytes", request.max_bytes));
    if (code != CURLE_OK && !transfer.abandoned) {
        if (error_buffer[0] == '\0') return fail(curl_easy_strerror(code));
        return fail(std::format("{}: {}", curl_easy_strerror(code), error_buffer));
    }
    // Does nothing if body bytes already arrived; otherwise the sink gets its `on_response` call
    // here.
    announce(transfer);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 404 or 500 is returned as a success, and so is a transfer the sink abandoned, so the
    // caller must check the status and remember its own refusal.
    return status;
}

}  // namespace corvanta::updater::http
