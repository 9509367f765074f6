// The install target: another program builds against the installed SDK with
// pkg-config and with CMake's find_package, and runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"

namespace {

TEST(SdkInstall, ConsumerBuildsWithPkgConfigAndFindPackage)
{
    const char* Bin = getenv("ZARNU_BIN_DIR");
    ASSERT_TRUE(Bin);
    // The source tree is the one this file lies in (tests/unit/).
    const char* SrcEnv = getenv("ZARNU_SOURCE_DIR");
    const std::string Src =
        SrcEnv ? SrcEnv : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();

    FTempDir WorkDir;
    ASSERT_FALSE(WorkDir.Path().empty());
    const std::filesystem::path Work = WorkDir.Path();

    const std::filesystem::path Output = Work / "output.log";
    const std::string Cmd = "sh '" + Src + "/tests/install/check-install.sh' '" + Bin + "' '" + Src +
                            "' '" + Work.string() + "' >'" + Output.string() + "' 2>&1";
    const int Status = std::system(Cmd.c_str());
    const std::string Log = ReadFileText(Output);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Log;
    // Both consumers ran to the end.
    size_t Runs = 0;
    for (size_t Pos = Log.find("consumer OK 0.2.1"); Pos != std::string::npos; Pos = Log.find("consumer OK", Pos + 1))
        ++Runs;
    EXPECT_EQ(Runs, 2u) << Log;
}

} // namespace
