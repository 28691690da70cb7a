#include "base/result.hpp"

#include <cstring>
#include <format>

namespace corvanta {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return std::format("{} (os error {})", description, errnum);
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

}  // namespace corvanta
