/*
 * Plays the UE4 end of the link on a loopback port: it accepts one client at a time, parses the
 * commands the client sends and sends framed video and audio back. ServeLoop, on its own thread,
 * does the accepting, reading and closing; other threads ask it for changes through flags and a
 * byte in WakePipe. Mtx with Cv covers the received commands and the waits, while WriteMtx keeps
 * the client descriptor open during a send. Frames go out only between a start and a stop command,
 * either from the caller or from the source thread that RunSource paces.
 */
#include "FakeUE4.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <json/json.h>

namespace fakeue4 {

namespace {

int MakeBoundSocket(uint16_t Port)
{
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        return -1;
    int One = 1;
    // Needed on both sockets of the port: Linux then lets the listener bind while the placeholder,
    // which does not listen, still holds it. Port 0 lets the kernel choose a free one.
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(Port);
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0) {
        close(Fd);
        return -1;
    }
    return Fd;
}

}  // namespace

void FCommandParser::Reset()
{
    // Also called for each new connection, so that half a command from the last client is not
    // joined to the first bytes of the next.
    State = EState::Type;
    Current = FCommand();
    Needed = 0;
}

void FCommandParser::Finish(std::vector<FCommand>& Out, int Connection)
{
    Current.Time = Clock::now();
    Current.Connection = Connection;
    // Bytes includes the type byte, so the payload starts at index 1.
    const std::vector<uint8_t>& B = Current.Bytes;
    switch (Current.Type) {
    case CmdBitrate:
        // Low byte first: 0x10 0x27 gives 0x2710, which is 10000.
        Current.Value = B[1] | (B[2] << 8);
        break;
    case CmdFrameRate:
        Current.Value = B[1];
        break;
    case CmdJson: {
        bool bAscii = true;
        std::string Text;
        // The text starts behind the type and the two length bytes, as 16-bit units with the low
        // byte first. Only low bytes are kept; a unit outside ASCII leaves the text recorded but
        // never marked valid.
        for (size_t I = 3; I + 1 < B.size(); I += 2) {
            if (B[I + 1] != 0 || B[I] >= 0x80)
                bAscii = false;
            Text.push_back(static_cast<char>(B[I]));
        }
        Current.Json = Text;
        Json::Value Root;
        Json::CharReaderBuilder Builder;
        std::string Errors;
        std::unique_ptr<Json::CharReader> Reader(Builder.newCharReader());
        bool bParsed = Reader->parse(Text.data(), Text.data() + Text.size(), &Root, &Errors);
        // isObject comes first because JsonCpp allows a lookup by name only on an object or null.
        if (bAscii && bParsed && Root.isObject() && Root["Resolution"].isObject()) {
            const Json::Value& R = Root["Resolution"];
            // Accepts exactly one object with these two members. R is const, so looking up a
            // missing name yields null and adds no member that would change size().
            if (R["Width"].isUInt() && R["Height"].isUInt() && R.size() == 2 && Root.size() == 1) {
                Current.Width = R["Width"].asUInt();
                Current.Height = R["Height"].asUInt();
                Current.bJsonValid = true;
            }
        }
        break;
    }
    default:
        break;
    }
    Out.push_back(std::move(Current));
    Reset();
}

void FCommandParser::Feed(const uint8_t* Data, size_t Size, std::vector<FCommand>& Out, int Connection)
{
    // Works byte by byte and keeps its state between calls, so a command may be split over several
    // reads and one read may hold several commands.
    for (size_t I = 0; I < Size; ++I) {
        const uint8_t Byte = Data[I];
        Current.Bytes.push_back(Byte);
        switch (State) {
        case EState::Type:
            Current.Type = Byte;
            switch (Byte) {
            case CmdKeyFrame:
            case CmdStart:
            case CmdStop:
                Finish(Out, Connection);
                break;
            case CmdFrameRate:
                State = EState::Payload;
                Needed = 1;
                break;
            case CmdBitrate:
                State = EState::Payload;
                Needed = 2;
                break;
            case CmdJson:
                State = EState::JsonLength;
                Needed = 2;
                break;
            default:
                // Nothing else is ever sent: record it alone so tests see it.
                Current.bKnownType = false;
                Finish(Out, Connection);
                break;
            }
            break;
        case EState::Payload:
            if (--Needed == 0)
                Finish(Out, Connection);
            break;
        case EState::JsonLength:
            if (--Needed == 0) {
                // The length counts 16-bit units: the bytes 05 00 announce 10 bytes of text.
                Needed = 2u * (Current.Bytes[1] | (Current.Bytes[2] << 8));
                State = EState::JsonText;
                // An empty text ends here; otherwise the next command's first byte would be taken
                // as text.
                if (Needed == 0)
                    Finish(Out, Connection);
            }
            break;
        case EState::JsonText:
            if (--Needed == 0)
                Finish(Out, Connection);
            break;
        }
    }
}

std::vector<uint8_t> EncodeFrame(uint8_t Type, const uint8_t* Payload, size_t Size, uint8_t Filler)
{
    // Header of 13 bytes: eight filler bytes counting up from Filler, the type at index 8 and the
    // payload size at 9 to 12.
    std::vector<uint8_t> F(13 + Size);
    for (int I = 0; I < 8; ++I)
        F[I] = static_cast<uint8_t>(Filler + I);
    F[8] = Type;
    // Written low byte first: 300 becomes 2C 01 00 00.
    const uint32_t L = static_cast<uint32_t>(Size);
    for (int I = 0; I < 4; ++I)
        F[9 + I] = static_cast<uint8_t>(L >> (8 * I));
    // An empty frame may come with a null Payload, which memcpy must not be given.
    if (Size)
        memcpy(F.data() + 13, Payload, Size);
    return F;
}

std::string ResolutionJson(uint32_t Width, uint32_t Height)
{
    // Height stands before Width, the reverse of the arguments. Spaces and line breaks matter to a
    // caller that compares bytes.
    return "{\n   \"Resolution\" : {\n      \"Height\" : " + std::to_string(Height) +
           ",\n      \"Width\" : " + std::to_string(Width) + "\n   }\n}\n";
}

bool ReadFile(const std::string& Path, std::vector<uint8_t>& Out)
{
    std::ifstream In(Path, std::ios::binary);
    // Only a failed open returns false, and Out is then unchanged; an empty file gives true and an
    // empty Out.
    if (!In)
        return false;
    Out.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    return true;
}

std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& S)
{
    // NAL starts (index of the first start-code byte, index of the header).
    struct FNal {
        size_t Start;
        size_t Header;
    };
    // The first pass finds the NAL starts, the second groups them into units. Bytes ahead of the
    // first start code are dropped.
    std::vector<FNal> Nals;
    for (size_t I = 0; I + 3 <= S.size();) {
        if (S[I] == 0 && S[I + 1] == 0 && S[I + 2] == 1) {
            // A zero just before 00 00 01 belongs to this start code, not to the NAL before. For
            // 00 00 00 01 67 the match is at 1, Start is 0 and Header is 4.
            size_t Begin = (I > 0 && S[I - 1] == 0) ? I - 1 : I;
            Nals.push_back({Begin, I + 3});
            I += 3;
        } else {
            ++I;
        }
    }
    std::vector<std::vector<uint8_t>> Units;
    std::vector<uint8_t> Unit;
    bool bHasVcl = false;
    for (size_t N = 0; N < Nals.size(); ++N) {
        const size_t End = N + 1 < Nals.size() ? Nals[N + 1].Start : S.size();
        // A start code at the very end has no header byte and is left out.
        if (Nals[N].Header >= S.size())
            break;
        // The type is in the low five bits: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR slice). Types 1
        // to 5 carry picture data.
        const int Type = S[Nals[N].Header] & 0x1F;
        const bool bVcl = Type >= 1 && Type <= 5;
        // A new unit starts with AUD/SPS/PPS/SEI after a picture, or with the
        // first slice of the next picture (first_mb_in_slice == 0).
        bool bNewUnit = false;
        // Parameter sets ahead of the first slice stay with it: SPS, PPS, IDR, P gives two units,
        // the first holding three NALs. first_mb_in_slice is Exp-Golomb coded, where zero is a
        // single 1 bit, so the top bit behind the header marks a picture's first slice.
        if (bHasVcl) {
            if (Type == 9 || Type == 7 || Type == 8 || Type == 6)
                bNewUnit = true;
            else if (bVcl && Nals[N].Header + 1 < S.size() && (S[Nals[N].Header + 1] & 0x80))
                bNewUnit = true;
        }
        if (bNewUnit) {
            Units.push_back(std::move(Unit));
            // A moved-from vector has no guaranteed contents, so it is emptied before reuse.
            Unit.clear();
            bHasVcl = false;
        }
        Unit.insert(Unit.end(), S.begin() + static_cast<ptrdiff_t>(Nals[N].Start),
                    S.begin() + static_cast<ptrdiff_t>(End));
        bHasVcl = bHasVcl || bVcl;
    }
    if (!Unit.empty())
        Units.push_back(std::move(Unit));
    return Units;
}

FFakeUE4::FFakeUE4()
{
    // A bound socket that never listens holds the port: connections are
    // refused, and the listener can still bind it later.
    PlaceholderFd = MakeBoundSocket(0);
    // Non-blocking, so that the drain in ServeLoop ends when the pipe is empty and a waking thread
    // never waits on a full one.
    if (PlaceholderFd < 0 || pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    sockaddr_in Addr{};
    socklen_t Len = sizeof(Addr);
    // Reads back the port the kernel chose; StartListening binds the same one later.
    if (getsockname(PlaceholderFd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0)
        return;
    PortNumber = ntohs(Addr.sin_port);
    Server = std::thread([this] { ServeLoop(); });
}

FFakeUE4::~FFakeUE4()
{
    // The order matters: the source stops before its client goes away, bStop is set before the
    // wake byte so the loop sees it on waking, and descriptors are closed only after the loop that
    // polls them has ended.
    StopSource();
    bStop = true;
    if (WakePipe[1] >= 0) {
        char C = 0;
        (void)!write(WakePipe[1], &C, 1);
    }
    if (Server.joinable())
        Server.join();
    if (ClientFd >= 0)
        close(ClientFd);
    if (ListenFd >= 0)
        close(ListenFd);
    if (PlaceholderFd >= 0)
        close(PlaceholderFd);
    for (int Fd : WakePipe)
        if (Fd >= 0)
            close(Fd);
}

bool FFakeUE4::StartListening()
{
    std::lock_guard<std::mutex> Lock(Mtx);
    if (ListenFd >= 0)
        return true;
    int Fd = MakeBoundSocket(PortNumber);
    if (Fd < 0 || listen(Fd, 4) != 0) {
        if (Fd >= 0)
            close(Fd);
        return false;
    }
    ListenFd = Fd;
    // The loop may be waiting in poll on a set without the new descriptor; the byte makes it build
    // the set again.
    char C = 0;
    (void)!write(WakePipe[1], &C, 1);
    return true;
}

void FFakeUE4::StopListening()
{
    // The serve loop may be polling the descriptor: it closes it itself.
    std::unique_lock<std::mutex> Lock(Mtx);
    if (ListenFd < 0)
        return;
    bStopListening = true;
    char C = 0;
    (void)!write(WakePipe[1], &C, 1);
    // Waiting releases Mtx, which the loop needs in order to close the listener and clear
    // ListenFd.
    Cv.wait(Lock, [&] { return ListenFd < 0 || bStop; });
}

void FFakeUE4::CloseClient()
{
    int Current;
    {
        std::lock_guard<std::mutex> Lock(WriteMtx);
        int Fd = ClientFd;
        if (Fd < 0)
            return;
        Current = Connections;
        // shutdown leaves the descriptor open. The serve loop sees the end of the stream and
        // closes it itself, which the wait below observes.
        shutdown(Fd, SHUT_RDWR);
    }
    WaitForClosed(Current, std::chrono::seconds(5));
}

bool FFakeUE4::WaitForClosed(int N, std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Lock(Mtx);
    // Clients are served one after another, so the count of closings reaches N when connection N
    // has ended. Unlike a look at ClientFd, this cannot miss a close that is followed by a quick
    // reconnect.
    return Cv.wait_for(Lock, Timeout, [&] { return Closed >= N; });
}

void FFakeUE4::SetReadPaused(bool bPaused)
{
    // While paused, the loop leaves the client out of its poll set. Unread data then piles up in
    // the kernel until the peer can send no more. The wake byte makes the change take effect at
    // once.
    bReadPaused = bPaused;
    char C = 0;
    (void)!write(WakePipe[1], &C, 1);
}

void FFakeUE4::CloseClientLocked()
{
    // Takes WriteMtx itself, so callers must not hold it. It waits for a send in progress, which
    // could otherwise write to a descriptor number already reused.
    std::lock_guard<std::mutex> Lock(WriteMtx);
    if (ClientFd >= 0) {
        close(ClientFd);
        ++Closed;
    }
    ClientFd = -1;
    bStreaming = false;
}

void FFakeUE4::ServeLoop()
{
    std::vector<uint8_t> Buffer(65536);
    while (!bStop) {
        pollfd Fds[3];
        int Count = 0;
        // The wake pipe is always entry 0; the other two take the next free index, or -1 when they
        // are not polled in this round.
        Fds[Count++] = {WakePipe[0], POLLIN, 0};
        int Listen;
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            // Done before poll, when this thread is not waiting on the listener.
            if (bStopListening && ListenFd >= 0) {
                close(ListenFd);
                ListenFd = -1;
                Cv.notify_all();
            }
            bStopListening = false;
            Listen = ListenFd;
        }
        // One client at a time: a further connection waits in the backlog.
        const int ListenIndex = Listen >= 0 && ClientFd < 0 ? Count : -1;
        if (ListenIndex >= 0)
            Fds[Count++] = {Listen, POLLIN, 0};
        const int Client = ClientFd;
        const int ClientIndex = Client >= 0 && !bReadPaused ? Count : -1;
        if (ClientIndex >= 0)
            Fds[Count++] = {Client, POLLIN, 0};
        if (poll(Fds, Count, 1000) < 0 && errno != EINTR)
            break;
        if (Fds[0].revents) {
            char Drain[64];
            while (read(WakePipe[0], Drain, sizeof(Drain)) > 0) {
            }
        }
        if (ListenIndex >= 0 && Fds[ListenIndex].revents) {
            int Fd = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd >= 0) {
                if (bCloseOnAccept) {
                    // The peer sees a connection that opens and closes at once. It counts in
                    // neither Connections nor Closed.
                    close(Fd);
                } else {
                    int One = 1;
                    // Sends small pieces at once instead of letting the kernel merge them.
                    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
                    std::lock_guard<std::mutex> Lock(Mtx);
                    // Parser and raw bytes start afresh with each client, whereas Received runs on
                    // over all connections; each command carries its connection's number.
                    Parser.Reset();
                    RawBytes.clear();
                    ClientFd = Fd;
                    ++Connections;
                    Cv.notify_all();
                }
            }
        }
        if (ClientIndex >= 0 && Fds[ClientIndex].revents) {
            ssize_t N = recv(Client, Buffer.data(), Buffer.size(), 0);
            if (N > 0) {
                std::lock_guard<std::mutex> Lock(Mtx);
                RawBytes.insert(RawBytes.end(), Buffer.begin(), Buffer.begin() + N);
                // Marks where the commands completed by this read begin, so that older ones do not
                // act again.
                const size_t Before = Received.size();
                Parser.Feed(Buffer.data(), static_cast<size_t>(N), Received, Connections);
                for (size_t I = Before; I < Received.size(); ++I) {
                    if (Received[I].Type == CmdKeyFrame)
                        bSourceRestart = true;
                    // Handled in order of arrival, so with a start and a stop in one read the
                    // later one decides.
                    if (Received[I].Type == CmdStart)
                        bStreaming = true;
                    else if (Received[I].Type == CmdStop)
                        bStreaming = false;
                }
                Cv.notify_all();
            } else if (N == 0 || (errno != EAGAIN && errno != EINTR)) {
                CloseClientLocked();
                // Closed has already changed. Taking Mtx before the notify means a waiter has
                // either seen the new count or is already waiting, so the wake-up is not lost.
                std::lock_guard<std::mutex> Lock(Mtx);
                Cv.notify_all();
            }
        }
    }
}

bool FFakeUE4::WaitForConnection(int N, std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Lock(Mtx);
    // Holds while connection N is open or once a later one was accepted. With N = 1, a first
    // client that has already left does not count until a second arrives.
    return Cv.wait_for(Lock, Timeout, [&] { return Connections >= N && (Connections > N || ClientFd >= 0); });
}

bool FFakeUE4::WaitForDisconnect(std::chrono::milliseconds Timeout)
{
    int Current;
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        if (ClientFd < 0)
            return true;
        Current = Connections;
    }
    // A later connection may be accepted before this thread wakes.
    return WaitForClosed(Current, Timeout);
}

std::vector<FCommand> FFakeUE4::Commands() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Received;
}

bool FFakeUE4::WaitForCommands(size_t Count, std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Lock(Mtx);
    return Cv.wait_for(Lock, Timeout, [&] { return Received.size() >= Count; });
}

bool FFakeUE4::WaitFor(const std::function<bool(const std::vector<FCommand>&)>& Pred,
                       std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Lock(Mtx);
    // Pred runs with Mtx held, so it must not call Commands or another method that locks it.
    return Cv.wait_for(Lock, Timeout, [&] { return Pred(Received); });
}

void FFakeUE4::ClearCommands()
{
    std::lock_guard<std::mutex> Lock(Mtx);
    // The parser keeps its state: a command half received now still completes and becomes the
    // first in the list.
    Received.clear();
}

std::vector<uint8_t> FFakeUE4::ReceivedBytes() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return RawBytes;
}

bool FFakeUE4::WaitForStreaming(bool bState, std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Lock(Mtx);
    // Waiting for false also needs a connected client: a stop command satisfies it, a disconnect
    // does not.
    return Cv.wait_for(Lock, Timeout, [&] { return bStreaming == bState && ClientFd >= 0; });
}

bool FFakeUE4::WriteAll(int Fd, const uint8_t* Data, size_t Size)
{
    while (Size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t N = send(Fd, Data, Size, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        Data += N;
        Size -= static_cast<size_t>(N);
    }
    return true;
}

bool FFakeUE4::SendRaw(const void* Data, size_t Size, const FFrameOptions& Options)
{
    const uint8_t* Bytes = static_cast<const uint8_t*>(Data);
    // Without PieceSize the buffer goes out under one lock, so frames from two threads do not mix.
    // With it, 10 bytes in pieces of 4 go as 4, 4 and 2, and the lock is free during the pauses.
    const size_t Piece = Options.PieceSize ? Options.PieceSize : Size;
    size_t Off = 0;
    do {
        const size_t N = std::min(Piece, Size - Off);
        {
            std::lock_guard<std::mutex> Lock(WriteMtx);
            if (ClientFd < 0 || !WriteAll(ClientFd, Bytes + Off, N))
                return false;
        }
        Off += N;
        if (Off < Size)
            std::this_thread::sleep_for(Options.PiecePause);
    } while (Off < Size);
    return true;
}

bool FFakeUE4::WaitUntilDelivered(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    for (;;) {
        int Unacknowledged = -1;
        {
            std::lock_guard<std::mutex> Lock(WriteMtx);
            // SIOCOUTQ reports the bytes the peer has not yet acknowledged. Zero means they
            // reached the peer's kernel, not that its program has read them.
            if (ClientFd < 0 || ioctl(ClientFd, SIOCOUTQ, &Unacknowledged) != 0)
                return false;
        }
        if (Unacknowledged == 0)
            return true;
        if (Clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool FFakeUE4::SendFrame(uint8_t Type, const void* Payload, size_t Size, const FFrameOptions& Options)
{
    // Refused until the client has sent a start command; SendRaw has no such check.
    if (!bStreaming)
        return false;
    std::vector<uint8_t> F = EncodeFrame(Type, static_cast<const uint8_t*>(Payload), Size, Options.Filler);
    return SendRaw(F.data(), F.size(), Options);
}

void FFakeUE4::StartSource(FSource Source)
{
    // The old thread reads Src without a lock, so it must have ended before Src is replaced.
    StopSource();
    Src = std::move(Source);
    bSourceRun = true;
    SourceThread = std::thread([this] { RunSource(); });
}

void FFakeUE4::StopSource()
{
    bSourceRun = false;
    if (SourceThread.joinable())
        SourceThread.join();
}

void FFakeUE4::RunSource()
{
    using namespace std::chrono;
    const auto Period = duration_cast<Clock::duration>(duration<double>(1.0 / (Src.Fps > 0 ? Src.Fps : 30)));
    // Ten milliseconds of 16-bit samples: 48000 Hz with 2 channels gives 480 * 2 * 2 = 1920 bytes.
    const size_t BlockBytes =
        static_cast<size_t>(Src.SampleRate / 100) * static_cast<size_t>(Src.Channels) * 2;
    size_t Unit = 0;
    size_t PcmOffset = 0;
    uint64_t FramesSinceStart = 0;
    uint64_t BlocksSinceStart = 0;
    auto Next = Clock::now();
    while (bSourceRun) {
        if (!bStreaming || bSourceSilent || Src.AccessUnits.empty()) {
            // Restarting the counters and Next here avoids a burst of overdue frames and audio
            // when streaming resumes.
            FramesSinceStart = BlocksSinceStart = 0;
            std::this_thread::sleep_for(milliseconds(5));
            Next = Clock::now();
            continue;
        }
        // exchange reads and clears the flag in one step, so a request that arrives meanwhile
        // stays set for the next round.
        if (bSourceRestart.exchange(false))
            Unit = 0;  // a key frame was asked for: the stream's first unit
        if (Unit >= Src.AccessUnits.size()) {
            if (!Src.bLoop) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            Unit = 0;
        }
        const std::vector<uint8_t>& Au = Src.AccessUnits[Unit++];
        // Type 1 carries a video access unit, type 0 below carries PCM. Only frames sent in full
        // are counted.
        if (SendFrame(1, Au.data(), Au.size()))
            ++SourceFrames;
        ++FramesSinceStart;
        // Audio up to the video clock.
        if (!Src.Pcm.empty() && BlockBytes > 0) {
            const double VideoMs = 1000.0 * static_cast<double>(FramesSinceStart) / (Src.Fps > 0 ? Src.Fps : 30);
            // At 30 fps the first frame ends at 33.3 ms, so blocks starting at 0, 10, 20 and 30
            // are sent; the next two frames add three each, which makes 10 blocks for 100 ms.
            while (static_cast<double>(BlocksSinceStart) * 10.0 < VideoMs) {
                if (PcmOffset + BlockBytes > Src.Pcm.size())
                    PcmOffset = 0;
                // Still too long after the wrap means the PCM is shorter than one block, and no
                // audio is sent.
                if (PcmOffset + BlockBytes > Src.Pcm.size())
                    break;
                SendFrame(0, Src.Pcm.data() + PcmOffset, BlockBytes);
                PcmOffset += BlockBytes;
                ++BlocksSinceStart;
            }
        }
        // Steps a fixed schedule instead of sleeping one period from now, so the time spent
        // sending does not add up as drift.
        Next += Period;
        std::this_thread::sleep_until(Next);
    }
}

}  // namespace fakeue4
