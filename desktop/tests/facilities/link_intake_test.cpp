// Which command lines carry a link of ours, and the record of current links.

#include "facilities/deep_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvanta::deep_link {
namespace {

const std::vector<std::string> kSchemes = {"corvanta"};

// A return link padded with a query parameter to `size` bytes.
std::string long_link(size_t size) {
    std::string link = "corvanta://desktop/cloud-connect?status=ok&pad=";
    return link + std::string(size - link.size(), 'x');
}

TEST(LinkIntake, TakesExactlyOneLinkOfAConfiguredScheme) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    const std::string program = "/usr/bin/corvanta-desktop";
    const std::vector<Case> cases = {
        {{program, "corvanta://desktop/cloud-connect?status=ok"}, "corvanta://desktop/cloud-connect?status=ok"},
        {{program, "corvanta:desktop/cloud-connect?status=error"}, "corvanta:desktop/cloud-connect?status=error"},
        // The scheme is matched in any case; the link is kept as written.
        {{program, "CorVanta://Desktop/X"}, "CorVanta://Desktop/X"},
        // Only a single argument after the program path is a link.
        {{program}, std::nullopt},
        {{}, std::nullopt},
        {{program, "corvanta://desktop/cloud-connect?status=ok", "--verbose"}, std::nullopt},
        {{program, "--verbose", "corvanta://desktop/cloud-connect?status=ok"}, std::nullopt},
        // Another scheme, or something near ours.
        {{program, "https://example.com/"}, std::nullopt},
        {{program, "corvantax://desktop"}, std::nullopt},
        {{program, "x-corvanta://desktop"}, std::nullopt},
        // What the URL parser refuses.
        {{program, "corvanta"}, std::nullopt},
        {{program, "/home/user/notes.md"}, std::nullopt},
        {{program, " corvanta://desktop"}, std::nullopt},
        {{program, "corvanta://desktop/%zz"}, std::nullopt},
        {{program, "corvanta://[::1/x"}, std::nullopt},
        {{program, "corvanta://desktop:99999/"}, std::nullopt},
        {{program, ""}, std::nullopt},
        // Up to the length limit and not a byte more.
        {{program, long_link(kMaxLinkBytes)}, long_link(kMaxLinkBytes)},
        {{program, long_link(kMaxLinkBytes + 1)}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_from_arguments(c.args, kSchemes), c.link)
            << (c.args.size() > 1 ? c.args[1].substr(0, 80) : "(no argument)") << " among " << c.args.size()
            << " arguments";
    }
    EXPECT_EQ(link_from_arguments(std::vector<std::string>{program, "other://x"},
                                  std::vector<std::string>{"corvanta", "other"}),
              "other://x");
}

TEST(CurrentLinks, AreNothingUntilTheFirstLinkThenTheLatest) {
    CurrentLinks links;
    EXPECT_EQ(links.get(), std::nullopt);
    links.replace({"corvanta://a"});
    EXPECT_EQ(links.get(), std::vector<std::string>{"corvanta://a"});
    links.replace({"corvanta://b"});
    EXPECT_EQ(links.get(), std::vector<std::string>{"corvanta://b"});
}

// The bus thread writes while the UI thread reads: every read sees one
// writer's whole list, never a mix or a list being rebuilt.
TEST(CurrentLinks, ReadersSeeWholeListsWhileAnotherThreadWrites) {
    CurrentLinks links;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (size_t i = 0; !done; ++i) {
            const std::string link = "corvanta://desktop/" + std::string(1 + i % 200, 'x');
            links.replace({link, link});
        }
    });
    bool torn = false;
    for (size_t seen = 0; seen < 20000 && !torn;) {
        if (const auto current = links.get()) {
            torn = current->size() != 2 || (*current)[0] != (*current)[1];
            ++seen;
        }
    }
    done = true;
    writer.join();
    EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace corvanta::deep_link
