#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CmdLine.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace rtc {
class Thread;
}

class ZARNU_API IAsyncConnectionObserver {
public:
    virtual ~IAsyncConnectionObserver() = default;
    virtual void OnConnect() = 0;
    // Offered all unconsumed bytes, oldest first. Returns how many bytes from
    // the start it used (whole messages only), 0 to wait for more.
    virtual uint32_t OnRead(const uint8_t* Data, uint32_t Size) = 0;
    // Only for a socket that had connected.
    virtual void OnDisconnect(int Error) = 0;
};

// TCP client on the engine's socket server. Reassembles received bytes for the
// observer and reconnects while Connect is in force. Every socket event and
// observer callback runs on the thread that called Connect; Send may be called
// from any thread.
class ZARNU_API FAsyncConnection : public sigslot::has_slots<> {
public:
    // Largest single read: the UE4 link carries up to 1 GB/s, and each read
    // is one system call.
    static constexpr uint32_t ReadChunkSize = 1u << 20;
    static constexpr int DefaultReconnectDelayMs = 500;
    // Unsent command bytes kept for a peer that does not read.
    static constexpr size_t MaxPendingOutput = 1 << 20;

    FAsyncConnection(const std::string& Name, IAsyncConnectionObserver& Observer);
    virtual ~FAsyncConnection();
    FAsyncConnection(const FAsyncConnection&) = delete;
    FAsyncConnection& operator=(const FAsyncConnection&) = delete;

    // IP must be numeric. Must run on an rtc::Thread, whose socket server then
    // serves the socket.
    void Connect(const std::string& IP, uint16_t Port);
    // Stops reconnecting and releases the socket. The observer is not told.
    // Call on the socket's thread or after its loop has ended.
    void Disconnect();
    // Treats the link as lost (as if the peer had closed it with Error): the
    // observer is told and, unless Disconnect was called, a reconnect follows.
    // For owners that find the byte stream unusable. Socket thread only.
    void DropLink(int Error);
    // Writes whole: a short write keeps its tail and finishes it when the
    // socket becomes writable, before any later bytes. Dropped while not
    // connected.
    void Send(const void* Data, uint32_t Size);

    bool IsConnected() const { return bConnected; }
    // Pause before retrying a failed attempt (a lost link is retried at once).
    void SetReconnectDelayMs(int Ms) { ReconnectDelayMs = Ms; }

    // Socket event handlers.
    void OnConnect(rtc::Socket* S);
    void OnRead(rtc::Socket* S);
    void OnWrite(rtc::Socket* S);
    void OnClose(rtc::Socket* S, int Error);

private:
    void OpenSocket();
    void HandleClose(int Error);
    void ScheduleReconnect(int DelayMs);
    // Takes the socket out (under SocketMutex) and frees it outside any of its
    // own events.
    void RetireSocket();
    void ConsumeReceived();
    void FlushLocked();

    std::string Name;
    IAsyncConnectionObserver& Observer;
    rtc::SocketAddress Address;
    // Guards Socket, Thread (written), PendingOutput and bFlushPosted against
    // Send from other threads.
    std::mutex SocketMutex;
    std::unique_ptr<rtc::Socket> Socket;
    rtc::Thread* Thread = nullptr;
    std::atomic<bool> bReconnect{false};
    std::atomic<bool> bConnected{false};
    // Bumped whenever the socket is replaced, closed or released: stale
    // reconnect tasks and interrupted consume loops see the change.
    std::atomic<uint64_t> Epoch{0};
    std::atomic<int> ReconnectDelayMs{DefaultReconnectDelayMs};
    std::shared_ptr<std::atomic<bool>> Alive;
    std::vector<uint8_t> PendingOutput;
    // A flush task is queued on Thread; cleared by that task and whenever the
    // socket is replaced or released.
    bool bFlushPosted = false;
    // Socket events in progress on the socket's thread.
    int EventDepth = 0;
    struct FEventScope {
        explicit FEventScope(int& InDepth) : Depth(InDepth) { ++Depth; }
        ~FEventScope() { --Depth; }
        int& Depth;
    };
    void ClearReceived();
    // Received bytes not yet used are [ReceiveBegin, ReceiveEnd) of
    // ReceiveBuffer; the socket reads straight into the space behind them,
    // and the rest of a message moves to the front only when that space is
    // short.
    std::vector<uint8_t> ReceiveBuffer;
    size_t ReceiveBegin = 0;
    size_t ReceiveEnd = 0;
};
