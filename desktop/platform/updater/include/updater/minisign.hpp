#pragma once
// Verification of minisign signatures over update files.

#include "base/result.hpp"

#include <span>
#include <string_view>

namespace corvanta::updater {

// `signature_base64` is the base64 text of a whole .minisig file and
// `public_key_base64` that of a whole public-key file. Both the legacy kind
// ("Ed", over the data) and the prehashed kind ("ED", over its BLAKE2b-512
// digest) are accepted; the global signature over the signature and its
// trusted comment must hold as well.
[[nodiscard]] Status verify_signature(std::span<const unsigned char> data, std::string_view signature_base64,
                                      std::string_view public_key_base64);

}  // namespace corvanta::updater
