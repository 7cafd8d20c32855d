/*
 * Tests `SingleInstance::acquire`. The first call in a directory returns an owning instance. Later
 * calls made while it runs hand their arguments and working directory to it over the directory's
 * socket and return `HandedOver`. Destroying the owner frees the lock. A leftover socket file does
 * not block the next owner. A held lock with no socket gives `Unreachable`, and a directory others
 * can enter is refused with an error.
 */
#include "app/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace drukvink {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    test_support::Sandbox sandbox;
    const auto dir = sandbox / "instance";
    auto first = SingleInstance::acquire(dir, {"drukvink"}, "/");
    // No value means acquire itself failed; its error text is printed with the failure.
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    auto& running = std::get<std::unique_ptr<SingleInstance>>(*first);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> launches;
    // The callback may run on another thread, so it records under the mutex and wakes the waiting
    // test.
    running->listen([&](std::vector<std::string> arguments, std::filesystem::path cwd) {
        std::lock_guard lock(mutex);
        launches.emplace_back(std::move(arguments), std::move(cwd));
        arrived.notify_all();
    });

    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // Acquire leaves the directory readable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    for (int i = 0; i < 2; ++i) {
        // The argument with a non-ASCII letter, a space and quotes checks that the handover keeps
        // arguments intact.
        auto second = SingleInstance::acquire(dir, {"drukvink", "--hidden", "é \"x\""}, "/home/u");
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
    }
    std::unique_lock lock(mutex);
    // Waits up to five seconds for both handovers; checking the count of 2 shows that each launch
    // arrives separately.
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return launches.size() == 2; }));
    EXPECT_THAT(launches[0].first, ::testing::ElementsAre("drukvink", "--hidden", "é \"x\""));
    EXPECT_EQ(launches[0].second, "/home/u");
}

TEST(SingleInstance, TheLockIsFreeAgainWhenTheFirstEnds) {
    test_support::Sandbox sandbox;
    const auto dir = sandbox / "instance";
    {
        // Scoped so the first instance is destroyed, and its lock released, before acquiring
        // again.
        auto first = SingleInstance::acquire(dir, {}, "/");
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    }
    // A socket file left behind by a crashed instance does not stand in the way either.
    test_support::Sandbox::write_file(dir / "instance.sock", "stale");
    auto again = SingleInstance::acquire(dir, {}, "/");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

TEST(SingleInstance, ALaunchThatCannotReachTheRunningOneIsToldNotToRun) {
    test_support::Sandbox sandbox;
    const auto dir = sandbox / "instance";
    auto first = SingleInstance::acquire(dir, {}, "/");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
    // The running one holds the lock, but its socket is gone.
    std::filesystem::remove(dir / "instance.sock");
    auto second = SingleInstance::acquire(dir, {"drukvink"}, "/");
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(std::holds_alternative<SingleInstance::Unreachable>(*second));
    // Unreachable carries the reason the handover failed.
    EXPECT_FALSE(std::get<SingleInstance::Unreachable>(*second).error.empty());
}

TEST(SingleInstance, RefusesADirectoryOthersCanReach) {
    test_support::Sandbox sandbox;
    const auto dir = sandbox / "open";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    auto result = SingleInstance::acquire(dir, {}, "/");
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), ::testing::HasSubstr("not a private directory"));
}

}  // namespace
}  // namespace drukvink
