/*
 * Turns the byte stream of a signalling link into observer calls and frames outgoing messages for
 * it. The owned FAsyncConnection offers its unconsumed bytes to OnRead, which decodes at most one
 * message and returns the bytes used, or 0 until the message is whole; the connection keeps the
 * rest and asks again. Answers and candidates leave through SendStringMsg. Observer calls run on
 * the thread that called Connect, while sends may come from others.
 */
#include "CirrusConnection.h"

#include <cerrno>
#include <vector>

#include "ProxyCommon.h"

using PixelStreamingProtocol::ECirrusToProxyMsg;
using PixelStreamingProtocol::EProxyToCirrusMsg;

namespace {

// type, client id, text length
constexpr uint32_t kClientTextHeader = 1 + 8 + 4;
// type, text length
constexpr uint32_t kConfigHeader = 1 + 4;
// type, client id
constexpr uint32_t kClientOnly = 1 + 8;

// Needs four readable bytes. Shifting makes the result independent of alignment and host byte
// order: 2C 01 00 00 gives 300. The casts come before the shifts so that a high top byte never
// lands in the sign bit of an int.
uint32_t ReadU32(const uint8_t* P)
{
    return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

uint64_t ReadU64(const uint8_t* P)
{
    return uint64_t(ReadU32(P)) | uint64_t(ReadU32(P + 4)) << 32;
}

// Appends the lowest Bytes bytes of Value, low byte first; higher bits are lost. 300 in 4 bytes
// becomes 2C 01 00 00.
void PutLE(std::vector<uint8_t>& Out, uint64_t Value, int Bytes)
{
    for (int I = 0; I < Bytes; ++I) {
        Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
    }
}

} // namespace

FCirrusConnection::FCirrusConnection(ICirrusConnectionObserver& InObserver)
    : Observer(InObserver), Connection("Cirrus", *this)
{
}

FCirrusConnection::~FCirrusConnection() = default;

void FCirrusConnection::Connect(const std::string& IP, uint16_t Port) { Connection.Connect(IP, Port); }

// The observer gets no OnCirrusDisconnected for this. Call it on the socket's thread or after that
// thread's loop has ended.
void FCirrusConnection::Disconnect() { Connection.Disconnect(); }

void FCirrusConnection::SendStringMsg(EProxyToCirrusMsg Type, uint64_t ClientId, const std::string& Text)
{
    if (Text.size() > UINT32_MAX) {
        EG_LOG(LogDefault, Error, "Cirrus: message of %zu bytes cannot be framed, not sent", Text.size());
        return;
    }
    // An answer "abc" for client 7 is 16 bytes: 00, then 07 and seven zeros, then 03 00 00 00,
    // then the three letters.
    std::vector<uint8_t> Msg;
    Msg.reserve(kClientTextHeader + Text.size());
    Msg.push_back(static_cast<uint8_t>(Type));
    PutLE(Msg, ClientId, 8);
    PutLE(Msg, Text.size(), 4);
    Msg.insert(Msg.end(), Text.begin(), Text.end());
    Connection.Send(Msg.data(), static_cast<uint32_t>(Msg.size()));
}

void FCirrusConnection::SendAnswer(uint64_t ClientId, const std::string& Sdp)
{
    SendStringMsg(EProxyToCirrusMsg::Answer, ClientId, Sdp);
}

void FCirrusConnection::SendIceCandidate(uint64_t ClientId, const std::string& Candidate)
{
    SendStringMsg(EProxyToCirrusMsg::IceCandidate, ClientId, Candidate);
}

void FCirrusConnection::SendDisconnectClient(uint64_t ClientId)
{
    std::vector<uint8_t> Msg;
    Msg.push_back(static_cast<uint8_t>(EProxyToCirrusMsg::DisconnectClient));
    PutLE(Msg, ClientId, 8);
    Connection.Send(Msg.data(), static_cast<uint32_t>(Msg.size()));
}

// A new link is a new stream, so its first unknown byte must be logged even if the old link ended
// inside a skipped run.
void FCirrusConnection::OnConnect() { bSkipping = false; }

uint32_t FCirrusConnection::OnRead(const uint8_t* Data, uint32_t Size)
{
    // The shortest message is a configuration with empty text, 5 bytes. Waiting for that many lets
    // the Config case read its length without a check of its own.
    if (Size <= 4) {
        return 0;
    }
    const uint8_t Type = Data[0];
    const bool bWasSkipping = bSkipping;
    bSkipping = false;
    // Sizes are compared as "what is left after the header" so that a length
    // near 2^32 cannot wrap around the sum.
    auto TooLong = [&](uint32_t Length) {
        if (Length <= MaxTextLength) {
            return false;
        }
        EG_LOG(LogDefault, Error, "Cirrus: message type %u announces %u text bytes (at most %u), dropping the link",
               unsigned(Type), Length, MaxTextLength);
        // DropLink empties the receive buffer and changes the epoch, so the consume loop stops and
        // the value OnRead then returns no longer matters.
        Connection.DropLink(EMSGSIZE);
        return true;
    };

    switch (static_cast<ECirrusToProxyMsg>(Type)) {
    case ECirrusToProxyMsg::Offer:
    case ECirrusToProxyMsg::IceCandidate: {
        if (Size < kClientTextHeader) {
            return 0;
        }
        const uint32_t Length = ReadU32(Data + 9);
        if (TooLong(Length)) {
            return Size;
        }
        // The subtraction cannot go below zero after the header check. With Size 20 and Length 10,
        // 7 text bytes are there, so it waits until 23 have come.
        if (Size - kClientTextHeader < Length) {
            return 0;
        }
        const uint64_t ClientId = ReadU64(Data + 1);
        const std::string Text(reinterpret_cast<const char*>(Data + kClientTextHeader), Length);
        if (Type == static_cast<uint8_t>(ECirrusToProxyMsg::Offer)) {
            Observer.OnOffer(ClientId, Text);
        } else {
            Observer.OnIceCandidate(ClientId, Text);
        }
        return kClientTextHeader + Length;
    }
    case ECirrusToProxyMsg::ClientDisconnected:
        if (Size < kClientOnly) {
            return 0;
        }
        Observer.OnClientDisconnected(ReadU64(Data + 1));
        return kClientOnly;
    case ECirrusToProxyMsg::Config: {
        const uint32_t Length = ReadU32(Data + 1);
        if (TooLong(Length)) {
            return Size;
        }
        if (Size - kConfigHeader < Length) {
            return 0;
        }
        Observer.OnCirrusConfig(std::string(reinterpret_cast<const char*>(Data + kConfigHeader), Length));
        return kConfigHeader + Length;
    }
    // Only this byte is used up; the next one is tried as a message type.
    default:
        if (!bWasSkipping) {
            EG_LOG(LogDefault, Warning, "Cirrus: skipping unknown message type %u", unsigned(Type));
        }
        bSkipping = true;
        return 1;
    }
}

void FCirrusConnection::OnDisconnect(int /*Error*/) { Observer.OnCirrusDisconnected(); }
