// A program built against the installed headers only loads the installed
// library at run time and drives a client through RtcRoomClient*; the
// README's example builds against the installed SDK.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "RefusedPort.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
const char kExtraFlags[] = "-fsanitize=address";
#else
const char kExtraFlags[] = "";
#endif

TEST(SdkAbi, InstalledLibraryDrivenThroughTheInterfaceOnly)
{
    const char* Bin = getenv("ZARNU_BIN_DIR");
    const char* Src = getenv("ZARNU_SOURCE_DIR");
    ASSERT_TRUE(Bin && Src);
    FTempDir WorkDir;
    ASSERT_FALSE(WorkDir.Path().empty());
    const std::filesystem::path Work = WorkDir.Path();

    // Connections there are refused: each login fails on its own or is ended
    // by the logout, which is what the sessions of this program need.
    FRefusedPort Refused;
    const std::string Url = "ws://127.0.0.1:" + std::to_string(Refused.Port()) + "/janus";
    const std::filesystem::path Output = Work / "output.log";
    const std::string Cmd = std::string("sh '") + Src + "/tests/install/check-abi.sh' '" + Bin + "' '" + Src +
                            "' '" + Work.string() + "' '" + Url + "' '" + kExtraFlags + "' >'" +
                            Output.string() + "' 2>&1";
    const int Status = std::system(Cmd.c_str());
    const std::string Log = ReadFileText(Output);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Log;
    EXPECT_NE(Log.find("abi client OK 0.2.1"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("FAILED"), std::string::npos) << Log;
    // Both sessions and the destroyed one ran their workers to the end.
    size_t Exits = 0;
    for (size_t Pos = Log.find("VelkWorkerThread exit."); Pos != std::string::npos;
         Pos = Log.find("VelkWorkerThread exit.", Pos + 1))
        ++Exits;
    EXPECT_EQ(Exits, 3u) << Log;
    EXPECT_TRUE(std::filesystem::exists(Work / "publish_jpeg"));
}

} // namespace
