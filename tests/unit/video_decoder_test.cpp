// The pass-through decoder hands every received frame on unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "HealthMember.h"
#include "LogCapture.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"
#include "api/video/encoded_image.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FFakeObserver : public IVideoDecoderObserver {
public:
    void ForceKeyFrame() override { ++Other; }
    void SetRate(uint32_t, uint32_t) override { ++Other; }
    void OnEncodedVideoData(const webrtc::EncodedImage& Image, bool bMissingFrames, int64_t RenderTimeMs) override
    {
        // The address is kept only for comparison, since the image is gone after its loop pass;
        // the bytes are copied so that they can be checked on their own.
        Calls.push_back({&Image, Bytes(Image.data(), Image.data() + Image.size()), bMissingFrames, RenderTimeMs});
    }
    struct FCall {
        const webrtc::EncodedImage* Image;
        Bytes Data;
        bool bMissingFrames;
        int64_t RenderTimeMs;
    };
    std::vector<FCall> Calls;
    // Counts ForceKeyFrame and SetRate together, so 0 means that neither was called.
    int Other = 0;
};

// Stands where WebRTC would receive decoded pictures; the pass-through decoder must leave it
// unused even though it is registered.
class FNeverCalled : public webrtc::DecodedImageCallback {
public:
    int32_t Decoded(webrtc::VideoFrame&) override
    {
        ++Calls;
        return 0;
    }
    int Calls = 0;
};

// Adds only the inherited constructors, so the arguments given to a test session go straight to
// FClientSessionBase.
class FTestSession : public FClientSessionBase {
public:
    using FClientSessionBase::FClientSessionBase;
};

TEST(VideoDecoder, EveryFrameReachesTheObserverUnchanged)
{
    FFakeObserver Observer;
    FNeverCalled Callback;
    FVideoDecoderFactory Factory(Observer);
    auto Decoder = Factory.CreateVideoDecoder(MakeH264PassThroughFormat());
    ASSERT_TRUE(Decoder);
    EXPECT_TRUE(Decoder->Configure(webrtc::VideoDecoder::Settings()));
    EXPECT_EQ(Decoder->RegisterDecodeCompleteCallback(&Callback), 0);
    EXPECT_STREQ(Decoder->ImplementationName(), "VELK H264 Decoder");

    // Cleared first, so the "true" read at the end must have been set while this test ran.
    set_healthy_status_listening_video(false);
    // The empty frame in the middle must arrive like the others, not be dropped.
    const std::vector<Bytes> Frames = {{0, 0, 0, 1, 0x65, 0x88, 0x84}, {}, {0, 0, 1, 0x41, 0x9a}};
    for (size_t I = 0; I < Frames.size(); ++I) {
        webrtc::EncodedImage Image;
        Image.SetEncodedData(webrtc::EncodedImageBuffer::Create(Frames[I].data(), Frames[I].size()));
        // Only the second frame is flagged as missing frames, and the render times run 100, 101,
        // 102, so a constant or stale argument would show up.
        EXPECT_EQ(Decoder->Decode(Image, I == 1, 100 + static_cast<int64_t>(I)), WEBRTC_VIDEO_CODEC_OK);
        // Checked inside the loop because the observer has to be called before Decode returns; the
        // assertion also protects the indexing below.
        ASSERT_EQ(Observer.Calls.size(), I + 1);
        // Equal addresses mean that the observer gets the caller's own image object, not a copy.
        EXPECT_EQ(Observer.Calls[I].Image, &Image);
        EXPECT_EQ(Observer.Calls[I].Data, Frames[I]);
        EXPECT_EQ(Observer.Calls[I].bMissingFrames, I == 1);
        EXPECT_EQ(Observer.Calls[I].RenderTimeMs, 100 + static_cast<int64_t>(I));
    }
    EXPECT_EQ(Callback.Calls, 0);
    EXPECT_EQ(Observer.Other, 0);
    EXPECT_EQ(HealthMember("listening_video"), "true");
    EXPECT_EQ(Decoder->Release(), 0);
}

TEST(VideoDecoder, FormatAndSessions)
{
    FFakeObserver Observer;
    FVideoDecoderFactory Factory(Observer);
    const std::vector<webrtc::SdpVideoFormat> Formats = Factory.GetSupportedFormats();
    ASSERT_EQ(Formats.size(), 1u);
    EXPECT_TRUE(Formats[0].IsSameCodec(MakeH264PassThroughFormat()));
    EXPECT_EQ(Formats[0].parameters.size(), 3u);

    // Nothing queued: a decoder of no session, without ownership.
    auto Unbound = Factory.CreateVideoDecoder(Formats[0]);
    EXPECT_FALSE(static_cast<FVideoDecoder*>(Unbound.get())->HasQualityControlOwnership());
    FLogCapture Log;
    static_cast<FVideoDecoder*>(Unbound.get())->SetQualityControlOwnership(true);
    EXPECT_EQ(Log.Count("SetQualityControlOwnership: no session, bOwnership=true"), 1);

    FTestSession Session(77, true, false);
    // The session has to be queued before the decoder is created, because creation is what binds
    // the two.
    Factory.AddSession(Session);
    auto Bound = Factory.CreateVideoDecoder(Formats[0]);
    auto* Decoder = static_cast<FVideoDecoder*>(Bound.get());
    // Already true before any setter call on this decoder, unlike the unbound one above.
    EXPECT_TRUE(Decoder->HasQualityControlOwnership());
    Decoder->SetQualityControlOwnership(true);
    Decoder->SetQualityControlOwnership(false);
    // Setting true changes nothing here and logs nothing; only the change to false is written. The
    // next check confirms it: a line for the first call would bring the count for ClientId=77 to
    // 2.
    EXPECT_EQ(Log.Count("SetQualityControlOwnership: ClientId=77, bOwnership=false"), 1);
    EXPECT_EQ(Log.Count("ClientId=77"), 1);
}

} // namespace
