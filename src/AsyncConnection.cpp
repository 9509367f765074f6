#include "AsyncConnection.h"

#include <algorithm>
#include <cstring>

#include "ProxyCommon.h"
#include "api/units/time_delta.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/thread.h"

FAsyncConnection::FAsyncConnection(const std::string& InName, IAsyncConnectionObserver& InObserver)
    : Name(InName), Observer(InObserver), Alive(std::make_shared<std::atomic<bool>>(true))
{
}

FAsyncConnection::~FAsyncConnection()
{
    *Alive = false;
    bReconnect = false;
    RetireSocket();
}

void FAsyncConnection::Connect(const std::string& IP, uint16_t Port)
{
    rtc::Thread* Current = rtc::Thread::Current();
    rtc::IPAddress Ip;
    if (!Current || !rtc::IPFromString(IP, &Ip)) {
        if (!Current)
            EG_LOG(LogDefault, Error, "%s: Connect needs an rtc::Thread", Name.c_str());
        else
            EG_LOG(LogDefault, Error, "%s: \"%s\" is not a numeric IP address", Name.c_str(), IP.c_str());
        bReconnect = false;
        bConnected = false;
        RetireSocket();
        return;
    }
    if (Thread && Thread != Current)
        RetireSocket();  // belongs to another socket server
    {
        std::lock_guard<std::mutex> Lock(SocketMutex);
        Thread = Current;
    }
    Address = rtc::SocketAddress(Ip, Port);
    bReconnect = true;
    if (bConnected.exchange(false)) {
        // The replaced socket was connected: its link ends here.
        EG_LOG(LogDefault, Warning, "Disconnected from %s, error %d. Reconnecting...", Name.c_str(), 0);
        Observer.OnDisconnect(0);
    }
    OpenSocket();
}

void FAsyncConnection::OpenSocket()
{
    std::unique_ptr<rtc::Socket> New(Thread->socketserver()->CreateSocket(Address.family(), SOCK_STREAM));
    if (!New) {
        EG_LOG(LogDefault, Error, "%s: cannot create a socket", Name.c_str());
        bReconnect = false;
        RetireSocket();
        return;
    }
    New->SignalConnectEvent.connect(this, &FAsyncConnection::OnConnect);
    New->SignalReadEvent.connect(this, &FAsyncConnection::OnRead);
    New->SignalWriteEvent.connect(this, &FAsyncConnection::OnWrite);
    New->SignalCloseEvent.connect(this, &FAsyncConnection::OnClose);
    RetireSocket();
    rtc::Socket* S = New.get();
    {
        std::lock_guard<std::mutex> Lock(SocketMutex);
        Socket = std::move(New);
    }
    ++Epoch;
    ClearReceived();
    EG_LOG(LogDefault, Log, "Connecting to %s %s:%d", Name.c_str(), Address.ipaddr().ToString().c_str(),
           Address.port());
    if (S->Connect(Address) == SOCKET_ERROR)
        HandleClose(-1);  // schedules the next attempt; never recurses
}

void FAsyncConnection::RetireSocket()
{
    std::unique_ptr<rtc::Socket> Old;
    {
        std::lock_guard<std::mutex> Lock(SocketMutex);
        Old = std::move(Socket);
        PendingOutput.clear();
        // A flush posted for the old socket may never run (its loop may have
        // ended with the task still queued): the next Send posts its own.
        bFlushPosted = false;
    }
    ++Epoch;
    ClearReceived();
    if (!Old)
        return;
    // Its signals stay linked until it is freed (they cannot be cut while
    // emitting); the handlers ignore a socket that is no longer current.
    Old->Close();
    // Inside one of its own events it is freed from the loop. Otherwise now:
    // a deferred free would touch our slot list and so race with this object
    // being destroyed on another thread after Disconnect.
    if (EventDepth > 0 && Thread && Thread->IsCurrent())
        Thread->PostTask([S = std::move(Old)]() mutable { S.reset(); });
}

void FAsyncConnection::Disconnect()
{
    bReconnect = false;
    bConnected = false;
    RetireSocket();
    std::lock_guard<std::mutex> Lock(SocketMutex);
    Thread = nullptr;
}

void FAsyncConnection::DropLink(int Error)
{
    if (!Socket)
        return;
    // Cut the socket off first: the rest of its current event must not reach us.
    RetireSocket();
    HandleClose(Error);
}

void FAsyncConnection::HandleClose(int Error)
{
    ++Epoch;
    ClearReceived();
    {
        std::lock_guard<std::mutex> Lock(SocketMutex);
        PendingOutput.clear();
    }
    const bool bWasConnected = bConnected.exchange(false);
    if (bWasConnected) {
        EG_LOG(LogDefault, Warning, "Disconnected from %s, error %d. Reconnecting...", Name.c_str(), Error);
        const uint64_t Before = Epoch;
        Observer.OnDisconnect(Error);
        if (Epoch != Before)
            return;  // the observer connected again or disconnected
    }
    if (bReconnect)
        ScheduleReconnect(bWasConnected ? 0 : ReconnectDelayMs.load());
}

void FAsyncConnection::ScheduleReconnect(int DelayMs)
{
    if (!Thread)
        return;
    const uint64_t Expected = Epoch;
    auto Task = [this, AliveFlag = Alive, Expected]() {
        if (!*AliveFlag || !bReconnect || Epoch != Expected)
            return;
        OpenSocket();
    };
    // Posted even without a pause: the closing socket's event must end first.
    Thread->PostDelayedTask(std::move(Task), webrtc::TimeDelta::Millis(std::max(DelayMs, 0)));
}

void FAsyncConnection::OnConnect(rtc::Socket* S)
{
    FEventScope Scope(EventDepth);
    if (S != Socket.get())
        return;
    EG_LOG(LogDefault, Log, "Connected to %s", Name.c_str());
    ClearReceived();
    bConnected = true;
    Observer.OnConnect();
}

void FAsyncConnection::ClearReceived()
{
    ReceiveBegin = ReceiveEnd = 0;
    // A buffer grown for one large message is not kept for the next link;
    // within an event an observer may still be reading from it.
    if (EventDepth == 0 && ReceiveBuffer.size() > 2 * size_t(ReadChunkSize))
        std::vector<uint8_t>().swap(ReceiveBuffer);
}

void FAsyncConnection::OnRead(rtc::Socket* S)
{
    FEventScope Scope(EventDepth);
    if (S != Socket.get())
        return;
    // Bounded per event so a fast sender cannot hold the loop; the socket
    // signals again for what is left.
    constexpr size_t MaxPerEvent = 4u << 20;
    const uint64_t Start = Epoch;
    size_t Got = 0;
    while (Got < MaxPerEvent) {
        if (ReceiveBuffer.size() - ReceiveEnd < ReadChunkSize) {
            const size_t Kept = ReceiveEnd - ReceiveBegin;
            if (ReceiveBegin > 0) {
                // Only the unfinished rest of a message moves.
                std::memmove(ReceiveBuffer.data(), ReceiveBuffer.data() + ReceiveBegin, Kept);
                ReceiveBegin = 0;
                ReceiveEnd = Kept;
            }
            if (ReceiveBuffer.size() - ReceiveEnd < ReadChunkSize)
                ReceiveBuffer.resize(std::max(2 * ReceiveBuffer.size(), ReceiveEnd + ReadChunkSize));
        }
        const int N = S->Recv(ReceiveBuffer.data() + ReceiveEnd, ReadChunkSize, nullptr);
        if (N <= 0)
            break;
        ReceiveEnd += static_cast<size_t>(N);
        Got += static_cast<size_t>(N);
        ConsumeReceived();
        if (Epoch != Start)
            return;  // the link was dropped or replaced meanwhile
    }
}

void FAsyncConnection::ConsumeReceived()
{
    const uint64_t Start = Epoch;
    while (ReceiveBegin < ReceiveEnd) {
        const uint32_t Avail = static_cast<uint32_t>(std::min<size_t>(ReceiveEnd - ReceiveBegin, UINT32_MAX));
        uint32_t Used = Observer.OnRead(ReceiveBuffer.data() + ReceiveBegin, Avail);
        if (Epoch != Start)
            return;  // the link was dropped or replaced meanwhile; its bytes are gone
        if (Used == 0)
            break;
        if (Used > Avail) {
            EG_LOG(LogDefault, Error, "%s: observer used %u of %u bytes", Name.c_str(), Used, Avail);
            Used = Avail;
        }
        ReceiveBegin += Used;
    }
    if (ReceiveBegin == ReceiveEnd)
        ReceiveBegin = ReceiveEnd = 0;  // all used: nothing to move
}

void FAsyncConnection::OnWrite(rtc::Socket* S)
{
    FEventScope Scope(EventDepth);
    std::lock_guard<std::mutex> Lock(SocketMutex);
    if (S == Socket.get())
        FlushLocked();
}

void FAsyncConnection::OnClose(rtc::Socket* S, int Error)
{
    FEventScope Scope(EventDepth);
    if (S != Socket.get())
        return;
    HandleClose(Error);
}

void FAsyncConnection::Send(const void* Data, uint32_t Size)
{
    if (!Data || Size == 0)
        return;
    std::lock_guard<std::mutex> Lock(SocketMutex);
    if (!Socket || !bConnected || !Thread)
        return;
    if (PendingOutput.size() + Size > MaxPendingOutput) {
        EG_LOG(LogDefault, Warning, "%s: peer is not reading, %u bytes dropped", Name.c_str(), Size);
        return;
    }
    const uint8_t* Bytes = static_cast<const uint8_t*>(Data);
    PendingOutput.insert(PendingOutput.end(), Bytes, Bytes + Size);
    // The socket's event state belongs to its loop: write from there unless the
    // loop no longer runs.
    if (Thread->IsCurrent() || Thread->IsQuitting()) {
        FlushLocked();
    } else if (!bFlushPosted) {
        bFlushPosted = true;
        Thread->PostTask([this, AliveFlag = Alive]() {
            if (!*AliveFlag)
                return;
            std::lock_guard<std::mutex> L(SocketMutex);
            bFlushPosted = false;
            FlushLocked();
        });
        // A loop that began to end meanwhile may have refused the task: write
        // from here, as for a loop that no longer runs.
        if (Thread->IsQuitting()) {
            bFlushPosted = false;
            FlushLocked();
        }
    }
}

void FAsyncConnection::FlushLocked()
{
    while (Socket && !PendingOutput.empty()) {
        int N = Socket->Send(PendingOutput.data(), PendingOutput.size());
        if (N > 0) {
            PendingOutput.erase(PendingOutput.begin(), PendingOutput.begin() + N);
            continue;
        }
        if (!Socket->IsBlocking())
            PendingOutput.clear();  // a broken link; its close event follows
        break;  // the write event finishes the rest
    }
}
