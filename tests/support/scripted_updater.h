#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lifecycle/updater.h"

namespace drukvink::test_support {

// An updater whose answers the test decides; the real one has tests of its own against signed
// releases on loopback.
class ScriptedUpdater : public lifecycle::Updater {
public:
    Result<std::optional<lifecycle::Release>> check() override {
        checks.fetch_add(1);
        return found;
    }
    Result<std::string> download(const lifecycle::Release&) override {
        downloads.fetch_add(1);
        return payload;
    }
    Result<void> install(const std::string& bytes) override {
        installs.fetch_add(1);
        // Long enough for a second caller to arrive while this one installs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        installed = bytes;
        return install_result;
    }

    Result<std::optional<lifecycle::Release>> found = std::optional<lifecycle::Release>{};
    Result<std::string> payload = std::string("new program");
    Result<void> install_result;
    std::atomic<int> checks{0};
    std::atomic<int> downloads{0};
    std::atomic<int> installs{0};
    std::string installed;
};

}  // namespace drukvink::test_support
