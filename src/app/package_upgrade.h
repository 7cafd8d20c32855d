#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/runtime.h"
#include "lifecycle/installation.h"

namespace drukvink {

// How often the program file of a packaged install is looked at.
inline constexpr std::chrono::seconds kUpgradeLookPeriod{15};

struct UpgradeWatch {
    std::filesystem::path executable;  // the program file the package installed
    std::string package;               // the package it belongs to
    std::chrono::milliseconds period = kUpgradeLookPeriod;
    std::string_view package_query = lifecycle::kPackageQueryTool;
};

// Watches, on a thread of its own, for the package manager to replace the program file under
// the running program. Once it has and the package is configured at another version, the user is
// told, once per version: a dialog offers the restart, and the tray's update item restarts
// into the new version until then.
void start_upgrade_watch(Runtime& runtime, UpgradeWatch watch);

// Restarts into the program file the package manager installed (the tray's update item after
// an upgrade). The program keeps running when that fails; the failure is logged.
void restart_into_upgrade(Runtime& runtime);

}  // namespace drukvink
