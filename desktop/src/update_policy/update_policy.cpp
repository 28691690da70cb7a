/*
 * Ranks an offered release against the running build by version core, then by build stamp where
 * the pre-release parts match, and by precedence otherwise; update_policy binds the
 * configuration's stamp into that comparison.
 */
#include "update_policy/update_policy.hpp"

#include "corvanta.conf.hpp"

namespace corvanta {

bool should_update_corvanta_desktop(const updater::Version& current, const updater::RemoteRelease& release,
                                    std::uint64_t own_build_stamp) {
    const updater::Version& offered = release.version;
    if (offered.major != current.major) return offered.major > current.major;
    if (offered.minor != current.minor) return offered.minor > current.minor;
    if (offered.patch != current.patch) return offered.patch > current.patch;

    if (offered.pre_release == current.pre_release) {
        // An offer with no readable stamp counts as 0, which can't exceed any unsigned stamp;
        // equal stamps, such as 202609230626 on both sides, are no update either.
        const std::uint64_t offered_stamp = config::read_build_stamp(offered.build).value_or(0);
        const std::uint64_t current_stamp = config::read_build_stamp(current.build).value_or(own_build_stamp);
        return offered_stamp > current_stamp;
    }
    return updater::compare_precedence(offered, current) > 0;
}

updater::Comparator update_policy(const config::Config& config) {
    // The configuration checks at compile time that its stamp is a stamp.
    const std::uint64_t own_build_stamp = config::read_build_stamp(config.build_stamp).value_or(0);
    // Captures the number by value, so the comparator doesn't depend on `config` outliving this
    // call.
    return [own_build_stamp](const updater::Version& current, const updater::RemoteRelease& release) {
        return should_update_corvanta_desktop(current, release, own_build_stamp);
    };
}

}  // namespace corvanta
