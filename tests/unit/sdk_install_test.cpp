// The install target: another program builds against the installed SDK with
// pkg-config and with CMake's find_package, and runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string ReadFile(const std::filesystem::path& Path)
{
    std::string Text;
    if (FILE* F = fopen(Path.c_str(), "r")) {
        char Buf[4096];
        size_t N;
        while ((N = fread(Buf, 1, sizeof(Buf), F)) > 0)
            Text.append(Buf, N);
        fclose(F);
    }
    return Text;
}

TEST(SdkInstall, ConsumerBuildsWithPkgConfigAndFindPackage)
{
    const char* Bin = getenv("ZARNU_BIN_DIR");
    ASSERT_TRUE(Bin);
    // The source tree is the one this file lies in (tests/unit/).
    const char* SrcEnv = getenv("ZARNU_SOURCE_DIR");
    const std::string Src =
        SrcEnv ? SrcEnv : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();

    std::string Template = (std::filesystem::temp_directory_path() / "zarnu-install-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(Template.data()));
    const std::filesystem::path Work = Template;

    const std::filesystem::path Output = Work / "output.log";
    const std::string Cmd = "sh '" + Src + "/tests/install/check-install.sh' '" + Bin + "' '" + Src +
                            "' '" + Work.string() + "' >'" + Output.string() + "' 2>&1";
    const int Status = std::system(Cmd.c_str());
    const std::string Log = ReadFile(Output);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Log;
    // Both consumers ran to the end.
    size_t Runs = 0;
    for (size_t Pos = Log.find("consumer OK 0.2.1"); Pos != std::string::npos; Pos = Log.find("consumer OK", Pos + 1))
        ++Runs;
    EXPECT_EQ(Runs, 2u) << Log;

    std::error_code Ignored;
    std::filesystem::remove_all(Work, Ignored);
}

} // namespace
