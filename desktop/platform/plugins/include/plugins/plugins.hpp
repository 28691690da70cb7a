#pragma once
// The facilities the program registers with the shell, as plugins.

#include "shell/shell.hpp"
#include "updater/facility.hpp"

namespace corvanta::shell {

// "plugin:opener|…": opens addresses inside the granted scope with the
// user's default application.
Plugin opener_plugin();

// "plugin:autostart|…": launch at login, with the default launcher kind and
// no extra arguments for the program started at login.
Plugin autostart_plugin();

// "plugin:deep-link|…": the configured schemes and the current links.
Plugin deep_link_plugin();

// "plugin:updater|…": checks the release feed with `comparator` as the
// version comparison, then downloads, verifies and installs updates.
Plugin updater_plugin(updater::Comparator comparator);

// Registers every configured link scheme with the desktop.
Status register_deep_link_schemes(const AppHandle& app);

}  // namespace corvanta::shell
