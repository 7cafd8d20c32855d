#include "lifecycle/installation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/sandbox.h"

namespace drukvink::lifecycle {
namespace {

using test_support::Sandbox;

TEST(Installation, WhoKeepsTheProgramUpToDate) {
    Sandbox sandbox;
    const auto own = sandbox.write("home/.local/bin/drukvink", "");
    const auto listed = sandbox.write("opt/drukvink/drukvink", "");
    // A package manager that installed one file, answering as dpkg-query does; for a pattern
    // it lists every match, so a look-alike comes first.
    const auto query = sandbox.write("dpkg-query",
                                     "#!/bin/sh\n"
                                     "[ \"$2\" = \"" +
                                         listed.string() +
                                         "\" ] || exit 1\n"
                                         "echo \"look-alike: $2.old\"\n"
                                         "echo \"drukvink:amd64: $2\"\n");
    std::filesystem::permissions(query, std::filesystem::perms(0755));

    // Installed by the user in their home: it updates itself.
    EXPECT_EQ(managed_installation(own, query.string()), std::nullopt);
    // A file a package installed, even in a directory this process may write.
    EXPECT_EQ(managed_installation(listed, query.string()),
              (FixedInstallation{.updater = FixedInstallation::Updater::PackageManager,
                                 .reason = listed.string() + " hoort bij pakket drukvink",
                                 .package = "drukvink"}));
    // Without a package manager there is no package to belong to.
    EXPECT_EQ(managed_installation(listed, "no-such-package-tool"), std::nullopt);

    // The system's own programs, asked of the system's package manager, also where this
    // process may not write.
    EXPECT_EQ(managed_installation("/usr/bin/cmake"),
              (FixedInstallation{.updater = FixedInstallation::Updater::PackageManager,
                                 .reason = "/usr/bin/cmake hoort bij pakket cmake",
                                 .package = "cmake"}));
}

// The package's version counts only once the package manager has configured it: while a new
// version is unpacked it may be half there.
TEST(Installation, ThePackageVersionIsReadOnceThePackageIsConfigured) {
    Sandbox sandbox;
    const auto answer = sandbox / "answer";
    const auto query =
        sandbox.write("dpkg-query",
                      "#!/bin/sh\n"
                      "[ \"$1 $2 $3 $4\" = '-W -f ${Status}\\n${Version} drukvink' ] "
                      "|| exit 1\n"
                      "cat \"" +
                          answer.string() + "\"\n");
    std::filesystem::permissions(query, std::filesystem::perms(0755));
    const struct {
        const char* said;
        std::optional<std::string> version;
    } cases[] = {
        {"install ok installed\n0.2.0\n", "0.2.0"},
        {"install ok unpacked\n0.2.0\n", std::nullopt},
        {"install ok half-configured\n0.2.0\n", std::nullopt},
        {"deinstall ok config-files\n0.1.0\n", std::nullopt},
        {"install ok installed\n", std::nullopt},
    };
    for (const auto& [said, version] : cases) {
        SCOPED_TRACE(said);
        Sandbox::write_file(answer, said);
        EXPECT_EQ(configured_package_version("drukvink", query.string()), version);
    }
    EXPECT_EQ(configured_package_version("not-drukvink", query.string()), std::nullopt);
    // The system's package manager answers for its own packages.
    EXPECT_NE(configured_package_version("cmake"), std::nullopt);
}

TEST(Installation, ADirectoryTheUserCannotWriteIsNotUpdatedFromWithin) {
    Sandbox sandbox;
    const auto program = sandbox.write("shared/bin/drukvink", "");
    std::filesystem::permissions(program.parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(sandbox.path(), std::filesystem::perms(0755));
    DRUKVINK_IN_CHILD({
        // Root may write anywhere; the check is made as an account that owns nothing here.
        if (::geteuid() == 0) {
            ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
        } else {
            std::filesystem::permissions(program.parent_path(), std::filesystem::perms(0555));
        }
        // No package owns it either: nobody will update it, and that is what is said.
        EXPECT_EQ(managed_installation(program, "no-such-package-tool"),
                  (FixedInstallation{.updater = FixedInstallation::Updater::Nobody,
                                     .reason = "de map " + program.parent_path().string() +
                                               " is niet schrijfbaar"}));
    });
}

TEST(Installation, ABuildTreeIsKnownByItsCMakeCache) {
    Sandbox sandbox;
    sandbox.write("checkout/obj-x86_64-linux-gnu/CMakeCache.txt", "");
    EXPECT_TRUE(in_build_tree(sandbox.write("checkout/obj-x86_64-linux-gnu/src/drukvink", "")));
    sandbox.write("elsewhere/CMakeCache.txt", "");
    EXPECT_TRUE(in_build_tree(sandbox.write("elsewhere/drukvink", "")));
    EXPECT_FALSE(in_build_tree(sandbox.write("checkout/build/drukvink", "")));
    EXPECT_FALSE(in_build_tree("/usr/bin/drukvink"));
    EXPECT_FALSE(in_build_tree("drukvink"));
}

}  // namespace
}  // namespace drukvink::lifecycle
