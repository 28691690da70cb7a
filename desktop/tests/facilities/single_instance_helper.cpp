// One copy of a program that keeps a single instance: argv[1] is the
// application identifier, and the whole argument list is what a later copy
// hands over. Prints "owner", "handed-over" or "unavailable: <error>"; as the
// owner it prints each handover as one JSON line, gives the name up on the
// input line "release" (answering "released") and ends when its input ends.
#include "base/json.hpp"
#include "facilities/single_instance.hpp"

#include <iostream>
#include <string>
#include <variant>

using namespace corvanta;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<std::string> args(argv, argv + argc);
    auto started =
        single_instance::start(single_instance::names_for(argv[1]), args, single_instance::working_directory(),
                               [](std::vector<std::string> received, std::string cwd) {
                                   std::cout << to_text(Json{{"args", received}, {"cwd", cwd}}) << std::endl;
                               });
    if (std::holds_alternative<single_instance::HandedOver>(started)) {
        std::cout << "handed-over" << std::endl;
        return 0;
    }
    if (auto* unavailable = std::get_if<single_instance::Unavailable>(&started)) {
        std::cout << "unavailable: " << unavailable->error << std::endl;
        return 0;
    }
    auto& service = std::get<std::unique_ptr<single_instance::Service>>(started);
    std::cout << "owner" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "release") {
            service->release();
            std::cout << "released" << std::endl;
        }
    }
    return 0;
}
