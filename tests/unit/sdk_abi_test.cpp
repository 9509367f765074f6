// A program built against the installed headers only loads the installed
// library at run time and drives a client through RtcRoomClient*; the
// README's example builds against the installed SDK and runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "JpegTestImages.h"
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
    ASSERT_TRUE(std::filesystem::exists(Work / "publish_jpeg"));

    // The example runs on the installed library: its login is refused, the
    // images go nowhere, and it ends cleanly.
    const std::string Jpeg =
        JpegTestImages::CompressJpeg(JpegTestImages::MakeRgbPattern(64, 48, 0), 64, 48, /*TJSAMP_420*/ 2, 90);
    ASSERT_FALSE(Jpeg.empty());
    std::ofstream(Work / "a.jpg", std::ios::binary) << Jpeg;
    const std::filesystem::path ExampleOutput = Work / "example.log";
    const std::string Run = "SECONDS=1 '" + (Work / "publish_jpeg").string() + "' '" + Url + "' 1234 1001 '" +
                            (Work / "a.jpg").string() + "' >'" + ExampleOutput.string() + "' 2>&1";
    const int ExampleStatus = std::system(Run.c_str());
    const std::string ExampleLog = ReadFileText(ExampleOutput);
    EXPECT_TRUE(WIFEXITED(ExampleStatus) && WEXITSTATUS(ExampleStatus) == 0) << ExampleLog;
    EXPECT_NE(ExampleLog.find(" room events\n"), std::string::npos) << ExampleLog;
    EXPECT_NE(ExampleLog.find("VelkWorkerThread exit."), std::string::npos) << ExampleLog;
}

} // namespace
