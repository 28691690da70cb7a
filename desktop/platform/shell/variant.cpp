// Compiled once per executable: the shipped program, and the test builds
// that WebDriver can drive or whose context creation fails on purpose.
#include "variant.hpp"

namespace corvanta::shell {

#ifndef CORVANTA_VARIANT_AUTOMATION
#define CORVANTA_VARIANT_AUTOMATION 0
#endif
#ifndef CORVANTA_VARIANT_FAIL_CONTEXT
#define CORVANTA_VARIANT_FAIL_CONTEXT 0
#endif

const BuildVariant kBuildVariant{
    .automation = CORVANTA_VARIANT_AUTOMATION != 0,
    .fail_context = CORVANTA_VARIANT_FAIL_CONTEXT != 0,
};

}  // namespace corvanta::shell
