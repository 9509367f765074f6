#include "JanusFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

uint16_t PickLoopbackPort()
{
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t Port = 0;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0) {
        socklen_t L = sizeof(A);
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
        Port = ntohs(A.sin_port);
    }
    close(Fd);
    return Port;
}

bool Accepts(uint16_t Port)
{
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    bool Ok = connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) == 0;
    close(Fd);
    return Ok;
}

bool WriteFile(const std::string& Path, const std::string& Text)
{
    std::ofstream F(Path);
    F << Text;
    return static_cast<bool>(F);
}

std::string Quoted(const std::string& S)
{
    return "\"" + S + "\"";
}

} // namespace

bool FJanusFixture::Installed()
{
    namespace fs = std::filesystem;
    return fs::exists(kJanusBinary) && fs::exists(std::string(kJanusLibDir) + "/plugins/libjanus_videoroom.so") &&
           fs::exists(std::string(kJanusLibDir) + "/transports/libjanus_websockets.so");
}

FJanusFixture::FJanusFixture() = default;

FJanusFixture::~FJanusFixture()
{
    Stop();
}

bool FJanusFixture::WriteConfig(std::string* Error)
{
    namespace fs = std::filesystem;
    const std::string D = Dir.Path();
    std::error_code Ec;
    for (const char* Sub : {"plugins", "transports", "events", "loggers"})
        fs::create_directories(D + "/" + Sub, Ec);
    fs::create_symlink(std::string(kJanusLibDir) + "/plugins/libjanus_videoroom.so",
                       D + "/plugins/libjanus_videoroom.so", Ec);
    fs::create_symlink(std::string(kJanusLibDir) + "/transports/libjanus_websockets.so",
                       D + "/transports/libjanus_websockets.so", Ec);
    const std::string General =
        "general: {\n"
        "  configs_folder = " + Quoted(D) + "\n"
        "  plugins_folder = " + Quoted(D + "/plugins") + "\n"
        "  transports_folder = " + Quoted(D + "/transports") + "\n"
        "  events_folder = " + Quoted(D + "/events") + "\n"
        "  loggers_folder = " + Quoted(D + "/loggers") + "\n"
        "  debug_level = 4\n"
        "  session_timeout = 60\n"
        "}\n"
        "certificates: {\n}\n"
        "media: {\n  ipv6 = false\n  ipv6_linklocal = false\n}\n"
        "nat: {\n  nice_debug = false\n  ignore_mdns = true\n  ice_enforce_list = \"127.0.0.1\"\n}\n"
        "plugins: {\n}\ntransports: {\n}\nloggers: {\n}\nevents: {\n  broadcast = false\n}\n";
    const std::string Websockets = "general: {\n  json = \"compact\"\n  ws = true\n  ws_port = " +
                                   std::to_string(Port) +
                                   "\n  ws_ip = \"127.0.0.1\"\n  wss = false\n}\n"
                                   "admin: {\n  admin_ws = false\n  admin_wss = false\n}\n";
    const std::string VideoRoom = "general: {\n}\n";
    if (!WriteFile(D + "/janus.jcfg", General) || !WriteFile(D + "/janus.transport.websockets.jcfg", Websockets) ||
        !WriteFile(D + "/janus.plugin.videoroom.jcfg", VideoRoom)) {
        if (Error)
            *Error = "cannot write the Janus configuration in " + D;
        return false;
    }
    return true;
}

bool FJanusFixture::Start(std::string* Error, std::chrono::milliseconds Timeout)
{
    if (!Installed()) {
        if (Error)
            *Error = "Janus is not installed";
        return false;
    }
    // Janus binds the port itself a moment later; a collision is retried.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
        Port = PickLoopbackPort();
        if (Port == 0 || !WriteConfig(Error))
            return false;
        Process = std::make_unique<FChildProcess>();
        if (!Process->Start({kJanusBinary, "-F", Dir.Path(), "-o"})) {
            if (Error)
                *Error = "cannot start " + std::string(kJanusBinary);
            return false;
        }
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        bool Exited = false;
        while (std::chrono::steady_clock::now() < Deadline) {
            if (Accepts(Port))
                return true;
            if (Process->WaitForOutput("Exiting", std::chrono::milliseconds(50))) {
                Exited = true;
                break;
            }
        }
        std::string Out = Output();
        Stop();
        if (!Exited || Attempt == 2) {
            if (Error)
                *Error = "Janus did not come up:\n" + Out;
            return false;
        }
    }
    return false;
}

void FJanusFixture::Stop()
{
    if (!Process)
        return;
    Process->Signal(SIGTERM);
    if (Process->Wait(std::chrono::seconds(10)) == -1000)
        Process->Signal(SIGKILL);
    Process.reset();
}

std::string FJanusFixture::Output()
{
    return Process ? Process->Output() : std::string();
}
