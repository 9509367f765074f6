// Health server requests: the bytes a client sends, arriving in pieces, cut
// into a request head (HealthRequestHeadLength) and answered (HealthReplyFor)
// as the server does, without its sockets.
//
// Input: byte 0 chooses the piece size (0: all at once), the rest is what
// the client sends.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "HealthyServer.h"

namespace {
// The server's own bound (FHealthyServerLimits::MaxHeadBytes).
constexpr size_t kMaxHeadBytes = FHealthyServerLimits().MaxHeadBytes;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    const size_t Piece = Data[0] == 0 ? Size : Data[0];
    const std::string_view Sent(reinterpret_cast<const char*>(Data + 1), Size - 1);
    std::string Received;
    for (size_t Offset = 0; Offset < Sent.size();) {
        const size_t N = std::min(Piece, Sent.size() - Offset);
        Received.append(Sent.substr(Offset, N));
        Offset += N;
        size_t Head = HealthRequestHeadLength(Received);
        if (Head > Received.size())
            abort();
        if (Head == 0 && Received.size() <= kMaxHeadBytes)
            continue;
        if (Head == 0)
            Head = Received.size();
        const std::string Reply = HealthReplyFor(std::string_view(Received).substr(0, Head));
        if (Reply.rfind("HTTP/1.", 0) != 0 || Reply.find("\r\n\r\n") == std::string::npos)
            abort();
        Received.erase(0, Head);
    }
    // What a client closing early leaves is answered as it stands.
    if (!Received.empty())
        (void)HealthReplyFor(Received);
    return 0;
}
