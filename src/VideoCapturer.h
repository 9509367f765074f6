#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "CmdLine.h"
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
    // returning. Type has no effect: the caller has already chosen video.
    void ProcessPacket(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size);
    // Delivers a frame without an access unit: the engine makes its encoder
    // on the first frame it is given, and the encoder drops this one.
    void PrimeEncoder();

    // Appends the one pixel format this source produces (H.264).
    bool GetPreferredFourccs(std::vector<uint32_t>* Fourccs) const;
    int32_t GetWidth() const { return Width; }
    int32_t GetHeight() const { return Height; }
    int32_t GetFramerate() const { return Framerate; }

    // Tests replace the engine clock (milliseconds).
    void SetClockForTesting(std::function<int64_t()> Clock);

    // webrtc::VideoTrackSourceInterface
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return false; }
    absl::optional<bool> needs_denoising() const override { return false; }

private:
    void Deliver(const uint8_t* Bytes, uint32_t Size);

    int64_t FirstTimestampMs = 0;
    int32_t Width = 1920;
    int32_t Height = 1080;
    int32_t Framerate = 60;
    int64_t LastTimestampMs = 0;
    std::function<int64_t()> Clock;
};
