// Versions from the release feed: whatever reads must write back the same,
// has a package version, and precedence must not depend on the order of the
// question.

#include "../fuzz_input.hpp"

#include "updater/package_version.hpp"
#include "updater/version.hpp"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [first, second] = fuzz::fields<2>(fuzz::text_of(data, size));
    const auto a = updater::parse_release_version(first);
    const auto b = updater::parse_version(second);
    if (!a) fuzz::require_sendable(a.error());
    if (!b) fuzz::require_sendable(b.error());
    if (a) {
        const auto again = updater::parse_version(updater::to_string(*a));
        fuzz::require(again && *again == *a, "a version reads back as it was written");
        fuzz::require(updater::package_version(updater::to_string(*a)).has_value(),
                      "every release the updater reads has a package version");
    }
    if (a && b) {
        const auto forward = updater::compare_precedence(*a, *b);
        fuzz::require(forward == 0 <=> updater::compare_precedence(*b, *a), "precedence is antisymmetric");
        fuzz::require(updater::compare_precedence(*a, *a) == 0, "a version ranks equal to itself");
    }
    return 0;
}
