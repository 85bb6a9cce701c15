// What `cmake --install` puts under a prefix: the tools and their manual pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/run_tool.h"

TEST(Install, PutsTheToolsAndTheirManualPagesUnderThePrefix)
{
    tool::TempDir prefix;
    auto r = tool::run_command({"cmake", "--install", PLOMEK_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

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
