/*
 * Checks that a block of data was signed with the holder's minisign key, using libsodium's Ed25519
 * and BLAKE2b. Key and signature arrive as base64 of a whole minisign text file, whose lines hold
 * base64 again, so decoding happens twice. Decoding rejects malformed input and a key id mismatch
 * before any data is looked at, and yields an object holding both parsed parts. Verification on
 * that object then needs two signatures to hold: one over the data, one over the first signature
 * plus the trusted comment.
 */
#include "updater/minisign.hpp"

#include "base/text.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvanta::updater {

namespace {

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kWrongKey = "The signature was created with a different key than the one provided";
constexpr const char* kVerificationFailed = "The signature verification failed";

// Both binary blobs start with two algorithm letters and this id: a key is 2 + 8 + 32 = 42 bytes,
// a signature 2 + 8 + 64 = 74.
constexpr size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using PublicKey = SignatureCheck::PublicKey;
using Signature = SignatureCheck::Signature;
// The copies below and libsodium's raw pointers rely on these sizes, so a changed array length
// must stop the build.
static_assert(std::tuple_size_v<decltype(PublicKey::key)> == crypto_sign_PUBLICKEYBYTES);
static_assert(std::tuple_size_v<decltype(Signature::signature)> == crypto_sign_BYTES);
static_assert(std::tuple_size_v<decltype(Signature::key_id)> == kKeyIdBytes);

// The static runs sodium_init once, even with several threads; a repeated initialisation returns
// 1, which counts as success, and a failure is remembered.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Decodes standard base64 with padding; surrounding whitespace is tolerated
// because configuration values and feed fields often carry a line feed.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    text = trim_ascii(text);
    // Room for the longest result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes for a 42-byte key.
    // The extra 3 also keep the buffer from being empty.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so the end must be compared to refuse trailing text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The lines are views into `text`, whose buffer must outlive them. "a\r\nb\n" gives "a" and "b",
// with no empty line after the last break.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return lines;
}

std::optional<PublicKey> decode_public_key(std::string_view public_key_base64) {
    const auto file = decode_base64(public_key_base64);
    if (!file) return std::nullopt;
    const auto lines = lines_of(as_text(*file));
    // The first line is an untrusted comment; the key is on the second.
    if (lines.size() < 2) return std::nullopt;
    const auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

std::optional<Signature> decode_signature(std::string_view signature_base64) {
    const auto file = decode_base64(signature_base64);
    if (!file) return std::nullopt;
    const auto lines = lines_of(as_text(*file));
    // The lines are an untrusted comment, the signature, the trusted comment and the global
    // signature; further lines are ignored.
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return std::nullopt;
    const auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return std::nullopt;
    Signature signature;
    // "Ed" signs the data itself, "ED" its BLAKE2b hash; the letters decide which one verification
    // uses.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        signature.prehashed = false;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        signature.prehashed = true;
    else
        return std::nullopt;
    std::memcpy(signature.key_id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(signature.signature.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
    // Copied, because the line points into the decoded file, which is gone after the return.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
    std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
    return signature;
}

}  // namespace

Result<SignatureCheck> SignatureCheck::decode(std::string_view signature_base64, std::string_view public_key_base64) {
    if (!sodium_ready()) return fail("the cryptography library could not be initialised");
    auto key = decode_public_key(public_key_base64);
    auto signature = decode_signature(signature_base64);
    if (!key || !signature) return fail(kInvalidEncoding);
    // The id only tells keys apart and gives a clearer error; a match proves nothing until the
    // signatures are verified.
    if (key->key_id != signature->key_id) return fail(kWrongKey);
    return SignatureCheck(*key, std::move(*signature));
}

Status SignatureCheck::verify(std::span<const unsigned char> data) const {
    bool data_ok;
    if (signature_.prehashed) {
        // The signer hashes to the full 64 bytes without a key, so another length would make every
        // prehashed signature fail.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        data_ok = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                              key_.key.data()) == 0;
    } else {
        data_ok =
            crypto_sign_verify_detached(signature_.signature.data(), data.data(), data.size(), key_.key.data()) == 0;
    }
    if (!data_ok) return fail(kVerificationFailed);

    // The global signature binds the trusted comment to this signature, so a
    // comment cannot be swapped without the key.
    std::vector<unsigned char> global_message(signature_.signature.begin(), signature_.signature.end());
    // The comment goes in without its prefix, straight after the 64 signature bytes: a 10-byte
    // comment makes a 74-byte message.
    global_message.insert(global_message.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
    if (crypto_sign_verify_detached(signature_.global_signature.data(), global_message.data(), global_message.size(),
                                    key_.key.data()) != 0)
        return fail(kVerificationFailed);
    return {};
}

Status verify_signature(std::span<const unsigned char> data, std::string_view signature_base64,
                        std::string_view public_key_base64) {
    const auto check = CORVANTA_TRY(SignatureCheck::decode(signature_base64, public_key_base64));
    return check.verify(data);
}

}  // namespace corvanta::updater
