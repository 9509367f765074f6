#pragma once

// Everything the proxy tells the WebRTC engine about its video: a stream of
// H.264 access units that UE4 (or the SDK's image path) has already encoded
// and that must reach the room once, in order, byte for byte, at once.
// The engine is built for encoders it can steer; each setting here switches
// one of its steering habits off and says which measurement called for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CmdLine.h"
#include "api/array_view.h"
#include "api/frame_transformer_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/video_encoder.h"

namespace rtc {
class Thread;
}
struct FDrcLevel;

namespace VideoRoad {

// ---- 1. Before the peer-connection factory exists --------------------------

// Installs the process-wide field trials (a string that lives for the whole
// process, as the engine keeps a pointer to it). Call before every factory.
void InitFieldTrials();

// The one thread for the engine's network and worker roles (with a socket
// server), made at the first call and never ended.
rtc::Thread* EngineThread();

// ---- 2. The encoder: what it reports and what it hands over ----------------

// What the pass-through encoder reports to the engine.
webrtc::VideoEncoder::EncoderInfo PassThroughEncoderInfo();

// Why the engine's H.264 packetiser (webrtc::RtpPacketizerH264, as the engine
// calls it) cannot take an access unit; What is null when it can.
struct FPacketizerFault {
    const char* What = nullptr;
    size_t Offset = 0; // of the start code of the NAL unit at fault
    explicit operator bool() const { return What != nullptr; }
};
// Checks the bytes exactly as the packetiser splits them (start codes found
// the way webrtc::H264::FindNaluIndices finds them). An access unit without a
// NAL unit, or with one that is empty or only zero bytes (which Annex B reads
// as trailing zeros, and which the packetiser aborts on once a neighbour is
// removed), is refused.
FPacketizerFault FindPacketizerFault(rtc::ArrayView<const uint8_t> AccessUnit);

// The proxy offers H.264 42e033 (constrained baseline); a stream of another
// profile is passed on unchanged and its profile-level-id logged once at
// warning level (again only when it changes to another one).
class FProfileNote {
public:
    // Sps: one SPS NAL unit, from its header byte on.
    void Note(rtc::ArrayView<const uint8_t> Sps);

private:
    uint32_t LastLogged = 0;
};

// Marks the encoded image the encoder hands to the engine during its
// callback, so that the frame transformer below can give the packetiser
// these bytes again after the engine's key-frame rewrite.
class FUnitInFlight {
public:
    explicit FUnitInFlight(const rtc::scoped_refptr<webrtc::EncodedImageBufferInterface>& Unit);
    ~FUnitInFlight();
    FUnitInFlight(const FUnitInFlight&) = delete;
    FUnitInFlight& operator=(const FUnitInFlight&) = delete;

private:
    const webrtc::EncodedImageBufferInterface* Previous;
};

// ---- 3. The sender -----------------------------------------------------------

// Sits between the engine's key-frame rewrite and its packetiser: puts the
// access unit back as the encoder handed it over (the rewrite edits the
// SPS's VUI and drops AUDs), and refuses, with a log line, what the
// packetiser cannot take.
rtc::scoped_refptr<webrtc::FrameTransformerInterface> MakeKeepBytesTransformer();

// Start and maximum bitrate for the engine, from the bitrate-resolution table
// the proxy commands UE4 with (rows whose frame rate is 0 are absent).
struct FBitrateLimits {
    int MinBps = 0;
    int StartBps = 0;
    int MaxBps = 0; // 0: no table, the engine's defaults stay
};
FBitrateLimits BitrateLimitsFor(const FDrcLevel* Rows, int Count);

// What a new publishing peer connection and its video sender are told.
void ConfigurePeerConnection(webrtc::PeerConnectionInterface& PeerConnection, const FBitrateLimits& Limits);
void ConfigureVideoSender(webrtc::RtpSenderInterface& Sender);
// Once the sender has its encoding (after the local description is set).
void ConfigureVideoEncoding(webrtc::RtpSenderInterface& Sender, const FBitrateLimits& Limits);

// ---- 4. When UE4 may start ---------------------------------------------------

// "start" waits until the publisher's encoder has been given a bitrate (the
// engine drops every native frame before that); until then an empty frame
// is delivered at this interval so that the engine makes the encoder at all.
constexpr int kPrimingIntervalMs = 10;
// ... and UE4 is started anyway after this long, with a warning.
constexpr int kStartWaitLimitMs = 5000;

// ---- 5. How much UE4 may hand the engine -----------------------------------

// The engine encodes and queues every frame it is given: a stream far above
// the rate the proxy commanded (or a sender writing as fast as the socket
// takes it) would grow its queues without bound. Units beyond this budget
// are dropped at the capturer until the next key frame.
struct FAdmissionBudget {
    int64_t BytesPerSecond = 0;
    int64_t BurstBytes = 0;
};
FAdmissionBudget AdmissionBudgetFor(const FBitrateLimits& Limits);
// UE4 is asked for a key frame at most once in this long (again while still
// dropping: it may have missed the request).
constexpr int kKeyFrameRetryMs = 500;
// At most one log line about dropped units in this long.
constexpr int kAdmissionLogIntervalMs = 1000;

// Whether the access unit's first slice is an IDR slice. Reads only up to the
// first slice's NAL header (after AUD, SPS, PPS, SEI), never through a slice.
bool StartsWithIdrSlice(rtc::ArrayView<const uint8_t> AccessUnit);

} // namespace VideoRoad
