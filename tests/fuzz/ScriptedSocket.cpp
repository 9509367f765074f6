/*
 * Plays the network's part in memory: the driver's calls change a socket's state and raise the
 * matching signal before they return. A socket goes from closed to connecting in Connect, to
 * connected in CompleteConnect, and back to closed in Close or PeerClose; driver calls in the
 * wrong state do nothing. Sockets update their server when created and destroyed, so it must
 * outlive them.
 */
#include "ScriptedSocket.h"

#include <algorithm>
#include <cerrno>

namespace fuzz {

namespace {
// Enough for every command a connection writes in one run.
constexpr size_t kMaxKeptOutput = 1 << 16;
} // namespace

FScriptedSocket::FScriptedSocket(FScriptedSocketServer& InServer) : Server(InServer)
{
    Server.Newest = this;
    ++Server.Created;
}

FScriptedSocket::~FScriptedSocket()
{
    // An older socket may be freed after its replacement was made, and must not clear the pointer
    // to that one.
    if (Server.Newest == this)
        Server.Newest = nullptr;
}

void FScriptedSocket::CompleteConnect()
{
    if (State != CS_CONNECTING)
        return;
    // Set before the signal, so a handler that sends at once does not get ENOTCONN.
    State = CS_CONNECTED;
    SignalConnectEvent(this);
}

void FScriptedSocket::Deliver(const uint8_t* Data, size_t Size)
{
    if (State != CS_CONNECTED)
        return;
    // Bytes a handler leaves unread stay queued ahead of the next chunk.
    Input.insert(Input.end(), Data, Data + Size);
    SignalReadEvent(this);
}

void FScriptedSocket::PeerClose(int InError)
{
    if (State == CS_CLOSED)
        return;
    // Unread input stays for Recv, unlike in Close, and a handler can already call Connect again.
    State = CS_CLOSED;
    SignalCloseEvent(this, InError);
}

rtc::SocketAddress FScriptedSocket::GetLocalAddress() const
{
    return rtc::SocketAddress("127.0.0.1", 40000);
}

int FScriptedSocket::Bind(const rtc::SocketAddress&)
{
    return 0;
}

int FScriptedSocket::Connect(const rtc::SocketAddress& Addr)
{
    if (State != CS_CLOSED) {
        Error = EALREADY;
        return -1;
    }
    Remote = Addr;
    State = CS_CONNECTING;
    return 0;
}

int FScriptedSocket::Send(const void* Data, size_t Size)
{
    if (State != CS_CONNECTED) {
        Error = ENOTCONN;
        return -1;
    }
    const uint8_t* Bytes = static_cast<const uint8_t*>(Data);
    // The inner min keeps the subtraction from wrapping. With 65000 bytes kept, a send of 1000
    // stores 536 but still reports 1000, so the owner sees no short write.
    const size_t Keep = std::min(Size, kMaxKeptOutput - std::min(kMaxKeptOutput, Output.size()));
    Output.insert(Output.end(), Bytes, Bytes + Keep);
    return static_cast<int>(Size);
}

int FScriptedSocket::SendTo(const void* Data, size_t Size, const rtc::SocketAddress&)
{
    return Send(Data, Size);
}

int FScriptedSocket::Recv(void* Buffer, size_t Size, int64_t* Timestamp)
{
    if (Timestamp)
        *Timestamp = -1;
    if (Input.empty()) {
        Error = EWOULDBLOCK;
        return -1;
    }
    const size_t N = std::min(Size, Input.size());
    uint8_t* Out = static_cast<uint8_t*>(Buffer);
    std::copy(Input.begin(), Input.begin() + static_cast<std::ptrdiff_t>(N), Out);
    Input.erase(Input.begin(), Input.begin() + static_cast<std::ptrdiff_t>(N));
    return static_cast<int>(N);
}

int FScriptedSocket::RecvFrom(void* Buffer, size_t Size, rtc::SocketAddress* From, int64_t* Timestamp)
{
    if (From)
        *From = Remote;
    return Recv(Buffer, Size, Timestamp);
}

int FScriptedSocket::Listen(int)
{
    Error = EOPNOTSUPP;
    return -1;
}

rtc::Socket* FScriptedSocket::Accept(rtc::SocketAddress*)
{
    Error = EOPNOTSUPP;
    return nullptr;
}

int FScriptedSocket::Close()
{
    State = CS_CLOSED;
    Input.clear();
    return 0;
}

int FScriptedSocket::GetOption(Option, int* Value)
{
    if (Value)
        *Value = 0;
    return 0;
}

int FScriptedSocket::SetOption(Option, int)
{
    return 0;
}

rtc::Socket* FScriptedSocketServer::CreateSocket(int, int Type)
{
    if (Type != SOCK_STREAM)
        return nullptr;
    // The caller owns the socket; the server keeps only a plain pointer to it.
    return new FScriptedSocket(*this);
}

} // namespace fuzz
