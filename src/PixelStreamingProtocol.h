#pragma once

#include <cstdint>

// Type bytes and framing of the UE4 Pixel Streaming TCP protocol (the Cirrus
// types sit with the Cirrus client).
namespace PixelStreamingProtocol {

// First byte of a packet from UE4 (at offset 8 of its 13-byte header).
// Every value not named here is video: one H.264 access unit.
enum class EToProxyMsg : uint8_t {
    AudioPCM = 0,  // 16-bit PCM samples
    Video = 1,
    Data = 4,             // for the room's data channel
    DataToSessions = 5,   // for every client session's data channel
};

// First byte of a command to UE4.
enum class EProxyToUE4Msg : uint8_t {
    ForceKeyFrame = 0,   // 1 byte
    SetFramerate = 2,    // 2 bytes: type, frame rate modulo 256
    SetBitrate = 3,      // 3 bytes: type, kbps as 16-bit little-endian
    StartStreaming = 4,  // 1 byte
    StopStreaming = 5,   // 1 byte
    JsonCommand = 51,    // type, 16-bit little-endian count N, N UTF-16LE code units
};

// Inbound frame header: 8 bytes not interpreted, the type, a 32-bit
// little-endian payload length.
constexpr uint32_t FrameHeaderSize = 13;
constexpr uint32_t FrameTypeOffset = 8;
constexpr uint32_t FrameLengthOffset = 9;

}  // namespace PixelStreamingProtocol
