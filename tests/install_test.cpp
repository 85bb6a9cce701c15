// What `cmake --install` puts under a prefix: the tools and their manual pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

#include "support/run_tool.h"

TEST(Install, PutsTheToolsAndTheirManualPagesUnderThePrefix)
{
    tool::TempDir prefix;
    auto r = tool::run_command({"cmake", "--install", PLOMEK_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Nothing of the downloads' own layouts (the tarball's folder, the
    // Debian package's gzipped pages and documents) comes with it.
    std::set<std::string> installed;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix.path))
        if (!entry.is_directory())
            installed.insert(std::filesystem::relative(entry.path(), prefix.path).string());
    EXPECT_EQ(installed, (std::set<std::string>{"bin/plomek", "bin/plomek-set", "share/man/man1/plomek.1",
                                                "share/man/man1/plomek-set.1"}));

    for (std::string program : {"plomek", "plomek-set"}) {
        SCOPED_TRACE(program);
        std::string bin = prefix.file("bin/" + program);
        ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
        auto usage = tool::run_command({bin});
        EXPECT_EQ(usage.status, 16);
        EXPECT_EQ(usage.out.substr(0, usage.out.find('\n')),
                  "Tessary Serial File Fix Utility Version 1.0");
        EXPECT_NE(usage.out.find("   Usage:   " + program + " "), std::string::npos) << usage.out;

        auto page = tool::read_file(prefix.file("share/man/man1/" + program + ".1"));
        EXPECT_FALSE(page.empty());
        EXPECT_EQ(page, tool::read_file(PLOMEK_SOURCE_DIR "/" + program + ".1"));
    }
}
