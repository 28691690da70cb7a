#include "assets/assets.hpp"

#include "base/log.hpp"

#include <brotli/decode.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <format>
#include <memory>
#include <utility>

namespace corvanta::assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const Asset* find(const AssetSet& set, std::string_view key) {
    // The table has a few dozen entries, so a plain scan costs nothing and
    // keeps hand-made sets in tests free of any ordering rule.
    auto it = std::ranges::find(set.entries, key, &Asset::key);
    return it == set.entries.end() ? nullptr : &*it;
}

std::optional<std::string> expand(std::span<const unsigned char> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out;
    const uint8_t* next_in = compressed.data();
    size_t available_in = compressed.size();
    std::array<uint8_t, 64 * 1024> chunk;
    for (;;) {
        uint8_t* next_out = chunk.data();
        size_t available_out = chunk.size();
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what the
                // generator wrote.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            default:  // an error, or a stream cut short
                return std::nullopt;
        }
    }
}

struct Extension {
    std::string_view extension;
    std::string_view media_type;
};

// What a static export of the page contains, plus the common image and font
// types. Anything else goes to content sniffing.
constexpr std::array<Extension, 22> known_extensions{{
    {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"json", "application/json"},
    {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},       {"xml", "application/xml"},
    {"svg", "image/svg+xml"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},
    {"avif", "image/avif"},      {"ico", "image/x-icon"},
    {"woff", "font/woff"},       {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},         {"wasm", "application/wasm"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string guess_media_type(std::string_view key, std::string_view body) {
    std::string_view name = key.substr(key.rfind('/') + 1);  // npos + 1 == 0
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string extension = lower(name.substr(dot + 1));
        auto it = std::ranges::find(known_extensions, extension, &Extension::extension);
        if (it != known_extensions.end()) return std::string(it->media_type);
    }

    // Glib wants a NUL-terminated file name; the key may hold any bytes.
    std::string file_name(name);
    g_autofree gchar* content_type =
        g_content_type_guess(file_name.c_str(), reinterpret_cast<const guchar*>(body.data()), body.size(), nullptr);
    g_autofree gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
    // The desktop's MIME data names empty files "application/x-zerosize",
    // which no engine knows as a media type.
    if (mime == nullptr || std::string_view(mime) == "application/x-zerosize") return "application/octet-stream";
    return mime;
}

std::optional<Served> serve(const AssetSet& set, std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);

    // Keys in the table keep their leading "/"; the lookup works on the path
    // without it and puts it back, so "" and "/" both mean the boot document.
    std::string key = path.starts_with('/') ? path.substr(1) : path;
    const Asset* hit = nullptr;
    if (!key.empty()) {
        for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
            if ((hit = find(set, "/" + candidate))) break;
        }
    }
    if (!hit) hit = find(set, "/index.html");
    if (!hit) return std::nullopt;

    std::optional<std::string> body = expand(hit->brotli);
    if (!body) {
        log_line(std::format("embedded asset {} does not expand; not serving it", hit->key));
        return std::nullopt;
    }
    std::string media_type = guess_media_type(hit->key, *body);
    return Served{std::move(*body), std::move(media_type)};
}

}  // namespace corvanta::assets
