// Opens argv[1] through the URL opener, with the application named by
// argv[2] if given; exits 0 on success, 1 with the error on standard error.
#include "facilities/opener.hpp"

#include <iostream>
#include <optional>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::optional<std::string_view> with;
    if (argc > 2) with = argv[2];
    if (auto opened = corvanta::opener::open_url(argv[1], with); !opened) {
        std::cerr << opened.error() << "\n";
        return 1;
    }
    return 0;
}
