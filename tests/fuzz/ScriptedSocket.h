#pragma once

// A socket server whose stream sockets never touch the network: a driver
// (a fuzz target) completes their connects, hands them received bytes in
// chunks of its choosing and raises their events, as the engine's physical
// socket server would.

#include <cstdint>
#include <deque>
#include <vector>

#include "rtc_base/socket.h"
#include "rtc_base/socket_server.h"

namespace fuzz {

class FScriptedSocketServer;

class FScriptedSocket : public rtc::Socket {
public:
    explicit FScriptedSocket(FScriptedSocketServer& Server);
    ~FScriptedSocket() override;

    // Driver side: the connect succeeds; bytes arrive; the peer closes.
    void CompleteConnect();
    void Deliver(const uint8_t* Data, size_t Size);
    void PeerClose(int Error);
    bool IsConnecting() const { return State == CS_CONNECTING; }
    bool IsOpen() const { return State == CS_CONNECTED; }
    // Bytes the owner wrote (kept up to a bound, then counted only).
    const std::vector<uint8_t>& Written() const { return Output; }

    // rtc::Socket
    rtc::SocketAddress GetLocalAddress() const override;
    rtc::SocketAddress GetRemoteAddress() const override { return Remote; }
    int Bind(const rtc::SocketAddress& Addr) override;
    int Connect(const rtc::SocketAddress& Addr) override;
    int Send(const void* Data, size_t Size) override;
    int SendTo(const void* Data, size_t Size, const rtc::SocketAddress& Addr) override;
    int Recv(void* Buffer, size_t Size, int64_t* Timestamp) override;
    int RecvFrom(void* Buffer, size_t Size, rtc::SocketAddress* From, int64_t* Timestamp) override;
    int Listen(int Backlog) override;
    rtc::Socket* Accept(rtc::SocketAddress* Addr) override;
    int Close() override;
    int GetError() const override { return Error; }
    void SetError(int InError) override { Error = InError; }
    ConnState GetState() const override { return State; }
    int GetOption(Option Opt, int* Value) override;
    int SetOption(Option Opt, int Value) override;

private:
    FScriptedSocketServer& Server;
    ConnState State = CS_CLOSED;
    rtc::SocketAddress Remote;
    int Error = 0;
    std::deque<uint8_t> Input;
    std::vector<uint8_t> Output;
};

// Never blocks: the driver runs the thread's queue itself (ProcessMessages(0)).
class FScriptedSocketServer : public rtc::SocketServer {
public:
    rtc::Socket* CreateSocket(int Family, int Type) override;
    bool Wait(webrtc::TimeDelta MaxWait, bool ProcessIo) override { return true; }
    void WakeUp() override {}

    // The newest socket still alive (null once its owner freed it).
    FScriptedSocket* Current() const { return Newest; }
    int CreatedCount() const { return Created; }

private:
    friend class FScriptedSocket;
    FScriptedSocket* Newest = nullptr;
    int Created = 0;
};

} // namespace fuzz
