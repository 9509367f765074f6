#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "CmdLine.h"
#include "VideoRoad.h"
#include "api/make_ref_counted.h"
#include "media/base/adapted_video_track_source.h"

namespace PixelStreamingProtocol {
enum class EToProxyMsg : uint8_t;
}

// The video source of every published stream: it is handed complete H.264
// access units and delivers each, still encoded, as one native frame.
// Made with rtc::make_ref_counted and held through a scoped_refptr.
class ZARNU_API FNetworkVideoCapturer : public rtc::AdaptedVideoTrackSource {
public:
    FNetworkVideoCapturer();
    ~FNetworkVideoCapturer() override;

    // Copies the Size bytes at Data into a new frame and delivers it before
    // returning, unless the unit is beyond the admission budget: then it and
    // every unit up to the next one that starts with an IDR slice are
    // dropped, and a key frame is requested. Type has no effect: the caller
    // has already chosen video.
    void ProcessPacket(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size);
    // Delivers a frame without an access unit: the engine makes its encoder
    // on the first frame it is given, and the encoder drops this one.
    void PrimeEncoder();

    // Appends the one pixel format this source produces (H.264).
    bool GetPreferredFourccs(std::vector<uint32_t>* Fourccs) const;
    int32_t GetWidth() const { return Width; }
    int32_t GetHeight() const { return Height; }
    int32_t GetFramerate() const { return Framerate; }

    // Both before the first packet, on the thread that delivers them.
    void SetAdmissionBudget(const VideoRoad::FAdmissionBudget& Budget);
    // Called from ProcessPacket while it drops units.
    void SetKeyFrameRequest(std::function<void()> Request);
    uint64_t GetDroppedUnitCount() const { return DroppedUnits; }

    // Tests replace the engine clock (milliseconds).
    void SetClockForTesting(std::function<int64_t()> Clock);

    // webrtc::VideoTrackSourceInterface
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return false; }
    absl::optional<bool> needs_denoising() const override { return false; }

private:
    void Deliver(const uint8_t* Bytes, uint32_t Size);
    // Whether the unit is within the budget; counts and reports the drops.
    bool Admit(const uint8_t* Bytes, uint32_t Size);
    void ReportDrops(int64_t NowMs, bool bResumed);

    int64_t FirstTimestampMs = 0;
    int32_t Width = 1920;
    int32_t Height = 1080;
    int32_t Framerate = 60;
    int64_t LastTimestampMs = 0;
    std::function<int64_t()> Clock;

    VideoRoad::FAdmissionBudget Budget = VideoRoad::AdmissionBudgetFor({});
    // Bytes that may still be handed over now; below zero after a unit
    // larger than what was left (it is let through, and paid off later).
    int64_t Tokens = Budget.BurstBytes;
    int64_t LastRefillMs = 0;
    bool bRefillStarted = false;
    bool bAwaitingKeyFrame = false;
    bool bKeyFrameRequested = false;
    int64_t LastKeyFrameRequestMs = 0;
    std::function<void()> KeyFrameRequest;
    uint64_t DroppedUnits = 0;
    // Dropped since the last log line.
    uint64_t UnreportedUnits = 0;
    uint64_t UnreportedBytes = 0;
    int64_t LastReportMs = 0;
    bool bReported = false;
};
