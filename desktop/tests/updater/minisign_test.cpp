// Signatures made by the real minisign program, checked by the updater.

#include "updater/minisign.hpp"
#include "update_fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvanta::testing;
using corvanta::updater::verify_signature;

// Signs one small file with freshly made keys and checks that the updater's verifier accepts
// genuine signatures and refuses altered ones with the expected error. The signatures are made
// over the file on disk while the verifier gets the bytes in data_, so the two must hold the same
// content. The members are initialised in declaration order, and both the key and the file path
// need dir_ to exist first.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        // Written before it is read back, so that data_ holds exactly the bytes that get signed.
        write_file(file_, "a Debian package, for all the verifier knows\n");
        data_ = read_bytes(file_);
    }

    TempDir dir_;
    MinisignKey key_ = make_minisign_key(dir_.path(), "release");
    fs::path file_ = dir_ / "update.deb";
    std::vector<unsigned char> data_;
};

TEST_F(Minisign, AcceptsLegacyAndPrehashedSignatures) {
    for (const bool legacy : {true, false}) {
        const auto verified = verify_signature(data_, sign_file(key_, file_, legacy), key_.public_key_base64);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    }
}

TEST_F(Minisign, RefusesTamperedOrForeignOrUndecodableData) {
    const std::string legacy = sign_file(key_, file_, true);
    const std::string prehashed = sign_file(key_, file_, false);
    // The trusted comment is covered by the global signature only.
    std::string minisig = read_file(file_.string() + ".minisig");
    // The search string is 18 characters long, so the x lands at the start of the comment's text.
    // Its leading newline keeps the search from matching inside "untrusted comment: " on the first
    // line.
    minisig.replace(minisig.find("\ntrusted comment: ") + 18, 0, "x");
    const std::string forged_comment = base64(minisig);

    const MinisignKey other = make_minisign_key(dir_.path(), "other");
    const std::string foreign = sign_file(other, file_, false);

    auto flipped = data_;
    // Flips one bit in a copy, turning the e of Debian into d. The length stays the same and data_
    // stays intact for the other cases.
    flipped[3] ^= 0x01;

    struct Case {
        const char* what;
        std::vector<unsigned char> data;
        std::string signature;
        std::string key;
        const char* error;
    };
    // A named string because its case keeps only a pointer to the text, so it must outlive the
    // table.
    const std::string different = "The signature was created with a different key than the one provided";
    const std::vector<Case> cases = {
        {"flipped byte, legacy", flipped, legacy, key_.public_key_base64, "The signature verification failed"},
        {"flipped byte, prehashed", flipped, prehashed, key_.public_key_base64, "The signature verification failed"},
        {"edited trusted comment", data_, forged_comment, key_.public_key_base64, "The signature verification failed"},
        {"signature from another key", data_, foreign, key_.public_key_base64, different.c_str()},
        {"signature is not base64", data_, "not base64 at all!", key_.public_key_base64,
         "Invalid encoding in minisign data"},
        {"signature file is not minisign", data_, base64("untrusted comment: x\nnothing here\n"),
         key_.public_key_base64, "Invalid encoding in minisign data"},
        {"public key is not base64", data_, legacy, "%%%", "Invalid encoding in minisign data"},
        {"public key holds one line", data_, legacy, base64("untrusted comment: minisign public key\n"),
         "Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        const auto verified = verify_signature(c.data, c.signature, c.key);
        // Stops at the first case wrongly accepted, as there would be no error text to compare.
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error(), c.error) << c.what;
    }
}

}  // namespace
