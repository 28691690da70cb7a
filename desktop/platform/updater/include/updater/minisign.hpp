#pragma once
// Verification of minisign signatures over update files.

#include "base/result.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::updater {

// A signature and the key to check it with, decoded and matched: both are
// read before the signed file is fetched, so a broken one costs nothing.
class SignatureCheck {
public:
    // Fails when either does not decode, or the signature names another key.
    [[nodiscard]] static Result<SignatureCheck> decode(std::string_view signature_base64,
                                                       std::string_view public_key_base64);
    [[nodiscard]] Status verify(std::span<const unsigned char> data) const;

    struct PublicKey {
        std::array<unsigned char, 8> key_id;
        std::array<unsigned char, 32> key;
    };
    struct Signature {
        bool prehashed;
        std::array<unsigned char, 8> key_id;
        std::array<unsigned char, 64> signature;
        std::string trusted_comment;
        std::array<unsigned char, 64> global_signature;
    };

private:
    SignatureCheck(PublicKey key, Signature signature) : key_(key), signature_(std::move(signature)) {}
    PublicKey key_;
    Signature signature_;
};

// `signature_base64` is the base64 text of a whole .minisig file and
// `public_key_base64` that of a whole public-key file. Both the legacy kind
// ("Ed", over the data) and the prehashed kind ("ED", over its BLAKE2b-512
// digest) are accepted; the global signature over the signature and its
// trusted comment must hold as well.
[[nodiscard]] Status verify_signature(std::span<const unsigned char> data, std::string_view signature_base64,
                                      std::string_view public_key_base64);

}  // namespace corvanta::updater
