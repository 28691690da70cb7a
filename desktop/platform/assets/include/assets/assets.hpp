#pragma once
// The boot page as it is compiled into the program: a read-only table from
// asset key ("/index.html") to the asset's Brotli-compressed bytes, and the
// rule by which a request under the asset scheme picks its entry.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::assets {

struct Asset {
    std::string_view key;  // path from the export root, beginning with "/"
    std::span<const unsigned char> brotli;
};

struct AssetSet {
    std::span<const Asset> entries;
    // "'sha256-<base64 digest>'" for each script file, ready for a script-src list.
    std::span<const std::string_view> script_hashes;
};

// The table generated from the boot page's export at build time. It lives in
// the library `corvanta_assets`, which only the program links; tests build
// their own sets.
const AssetSet& embedded_assets();

struct Served {
    std::string body;        // expanded bytes
    std::string media_type;  // bare type, such as "text/html"
};

// Answers a request path (the URI's path, without query or fragment): strip
// one trailing "/", percent-decode, then try the key, key + ".html",
// key + "/index.html" and finally "index.html". Nothing when even the boot
// document is missing or the chosen entry does not expand.
std::optional<Served> serve(const AssetSet& set, std::string_view request_path);

// By the key's extension first; by content (and the desktop's MIME data) when
// the extension is unknown; "application/octet-stream" when nothing fits.
std::string guess_media_type(std::string_view key, std::string_view body);

// %XX becomes its byte; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace corvanta::assets
