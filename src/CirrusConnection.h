#pragma once

#include <cstdint>
#include <string>

#include "AsyncConnection.h"
#include "CirrusConnectionObserver.h"
#include "CmdLine.h"

namespace PixelStreamingProtocol {

// First byte of every message to Cirrus.
enum class EProxyToCirrusMsg : uint8_t {
    Answer = 0,
    IceCandidate = 1,
    DisconnectClient = 2,
};

// First byte of every message from Cirrus.
enum class ECirrusToProxyMsg : uint8_t {
    Offer = 0,
    IceCandidate = 1,
    ClientDisconnected = 2,
    Config = 3,
};

} // namespace PixelStreamingProtocol

// Client of a Cirrus signalling server. Messages both ways are a type byte
// and fixed-width little-endian fields:
//   offer, ICE candidate, answer: type, client id (8), length L (4), L text bytes
//   client disconnected, disconnect client: type, client id (8)
//   configuration: type, length L (4), L text bytes
// Unknown type bytes from Cirrus are skipped one at a time.
class ZARNU_API FCirrusConnection : public IAsyncConnectionObserver {
public:
    // Longest text a message from Cirrus may announce. SDP and candidates are a
    // few kilobytes; a longer length means a broken or hostile stream, which
    // can only be resynchronised by a new connection, so the link is dropped.
    static constexpr uint32_t MaxTextLength = 1u << 20;

    explicit FCirrusConnection(ICirrusConnectionObserver& Observer);
    ~FCirrusConnection() override;
    FCirrusConnection(const FCirrusConnection&) = delete;
    FCirrusConnection& operator=(const FCirrusConnection&) = delete;

    // IP must be numeric; runs on the rtc::Thread that is to serve the link.
    void Connect(const std::string& IP, uint16_t Port);
    void Disconnect();

    // Each message leaves as one write, so messages from one thread never
    // interleave; callers on several threads still serialise their sends.
    void SendStringMsg(PixelStreamingProtocol::EProxyToCirrusMsg Type, uint64_t ClientId, const std::string& Text);
    void SendAnswer(uint64_t ClientId, const std::string& Sdp);
    void SendIceCandidate(uint64_t ClientId, const std::string& Candidate);
    void SendDisconnectClient(uint64_t ClientId);

    // IAsyncConnectionObserver: one message per OnRead call.
    void OnConnect() override;
    uint32_t OnRead(const uint8_t* Data, uint32_t Size) override;
    void OnDisconnect(int Error) override;

    // For tests and owners that want a shorter pause between failed attempts.
    FAsyncConnection& GetConnection() { return Connection; }

private:
    ICirrusConnectionObserver& Observer;
    FAsyncConnection Connection;
    // Inside a run of unknown type bytes: only its first one is logged.
    bool bSkipping = false;
};
