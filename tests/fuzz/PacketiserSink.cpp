#include "PacketiserSink.h"

#include "VideoCapturer.h"

namespace fuzz {

void FPacketiserSink::Attach(FConductor& Conductor)
{
    Conductor.VideoCapturer = rtc::make_ref_counted<FNetworkVideoCapturer>();
    rtc::VideoSourceInterface<webrtc::VideoFrame>& Source = *Conductor.VideoCapturer;
    Source.AddOrUpdateSink(this, rtc::VideoSinkWants());
}

} // namespace fuzz
