// Every seed and regression input of every fuzz target, fed to the target's
// own entry function in the ordinary build: a finding once fixed stays fixed
// on machines without a fuzzer, and under the sanitizer build as well.

#include "shell/commands.hpp"
#include "updater/release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#define CORVANTA_FUZZ_TARGET(name) extern "C" int corvanta_fuzz_##name(const std::uint8_t*, std::size_t);
#include "fuzz_targets.inc"
#undef CORVANTA_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
#define CORVANTA_FUZZ_TARGET(name) {#name, corvanta_fuzz_##name},
#include "fuzz_targets.inc"
#undef CORVANTA_FUZZ_TARGET
};

// Test names and failure messages show the target's name, not its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

void feed(const Target& target, std::string_view input) {
    target.entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const Target& target_named(std::string_view name) {
    for (const auto& target : kTargets)
        if (name == target.name) return target;
    throw std::invalid_argument(std::string(name));
}

// The inputs in fuzz/<folder>/<target>, which may not exist.
std::vector<fs::path> inputs(std::string_view folder, const Target& target) {
    std::vector<fs::path> files;
    const fs::path dir = fs::path(CORVANTA_FUZZ_DIR) / folder / target.name;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    std::ranges::sort(files);
    return files;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FuzzInputs : public testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, SeedsAndRegressionsRunClean) {
    const auto seeds = inputs("corpus", GetParam());
    EXPECT_FALSE(seeds.empty()) << "every target has a seed corpus";
    for (const auto& folder : {"corpus", "regressions"}) {
        for (const auto& file : inputs(folder, GetParam())) {
            SCOPED_TRACE(file.string());
            feed(GetParam(), read(file));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// JSON nested this deep once overflowed the stack wherever a document was
// copied or written out: a page's command body and a release feed's answer.
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

constexpr std::size_t kHostileDepth = 100'000;

// Readers refuse a document nested past their depth limit with a text,
// instead of recursing through it.
TEST(FuzzRegressions, DeeplyNestedCommandBodyIsRefused) {
    const std::string body = R"({"event":"x","payload":)" + nested_array(kHostileDepth) + "}";
    const auto args = corvanta::shell::parse_arguments("plugin:event|emit", body);
    ASSERT_FALSE(args.has_value());
    EXPECT_FALSE(args.error().empty());
    feed(target_named("ipc_request"), std::string("plugin:event%7Cemit") + '\0' + body);
}

TEST(FuzzRegressions, DeeplyNestedReleaseDocumentIsRefused) {
    const std::string document = R"({"version":"1.0.0","url":"https://e.test/u.deb","signature":"s","extra":)" +
                                 nested_array(kHostileDepth) + "}";
    const auto parsed = corvanta::updater::parse_json_text(document);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
    feed(target_named("release"), document);
}

}  // namespace
