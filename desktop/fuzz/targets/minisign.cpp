// A signature from the feed checked against a public key. The feed and the
// configuration carry both as base64 of a whole file; the fuzzer mostly
// writes the files themselves (which this target encodes), and with a
// leading "v" the base64 texts as they would arrive.

#include "../fuzz_input.hpp"

#include "updater/minisign.hpp"

#include <sodium.h>

#include <span>
#include <string>

using namespace corvanta;

namespace {

std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    const bool verbatim = input.starts_with('v');
    if (!input.empty()) input.remove_prefix(1);
    const auto [key, signature, signed_data] = fuzz::fields<3>(input);
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(signed_data.data()),
                                               signed_data.size());
    const auto verified = verbatim ? updater::verify_signature(bytes, signature, key)
                                   : updater::verify_signature(bytes, base64(signature), base64(key));
    if (!verified) fuzz::require_sendable(verified.error());
    return 0;
}
