// The conductor's media input from an SDK caller: audio, data, images, user
// messages and attributes, settings, subscribing and the end of publishing.
// Everything here runs on the caller's thread.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Conductor.h"
#include "HealthyServer.h"
#include "ProxyCommon.h"

namespace {

const auto kVideoPacket = static_cast<PixelStreamingProtocol::EToProxyMsg>(3);
const auto kAudioPacket = static_cast<PixelStreamingProtocol::EToProxyMsg>(0);

// Whether the caller named a user or feed at all: without one there is
// nobody to act for, and the operation is refused with a line.
bool HasId(const char* Text, const char* What, const char* NotDone)
{
    if (Text && *Text)
        return true;
    EG_LOG(LogDefault, Warning, "%s: no id given, %s", What, NotDone);
    return false;
}

// A user or feed id given as decimal text (HasId holds); what is not a
// number reads as 0 (with a warning, so a caller's typo does not go
// unnoticed).
uint64_t ReadDecimalId(const char* Text, const char* What)
{
    char* End = nullptr;
    errno = 0;
    const unsigned long long Value = std::strtoull(Text, &End, 10);
    if (errno != 0 || End == Text || *End != '\0' || *Text == '-')
        EG_LOG(LogDefault, Warning, "%s: \"%s\" is not a decimal id, read as %llu", What, Text, Value);
    return static_cast<uint64_t>(Value);
}

// Checked before the room state: a malformed call is reported whenever it
// comes. An empty one is nothing to send.
bool HasPayload(const char* Data, int Size, const char* What)
{
    if (Size < 0) {
        EG_LOG(LogDefault, Warning, "%s: negative size %d, dropped", What, Size);
        return false;
    }
    if (Size == 0)
        return false;
    if (!Data) {
        EG_LOG(LogDefault, Warning, "%s: %d bytes announced without data, dropped", What, Size);
        return false;
    }
    return true;
}

bool IsLoggedIn(const FConductor& Conductor)
{
    return Conductor.GetRoomState() == FConductor::VELK_ROOM_LOGGED_IN;
}

void ApplyPictureSize(FJpegH264Encoder& Encoder, const RtcParameterSettings& Record)
{
    Encoder.SetPictureSize(Record.videoInWidth, Record.videoInHeight);
}

// A rate the encoder refuses is not kept in the settings either: both go on
// with the encoder's rate.
void ApplyVideoBitrate(FJpegH264Encoder& Encoder, RtcParameterSettings& Settings)
{
    if (!Encoder.SetVideoBitrate(Settings.videoBitrate))
        Settings.videoBitrate = Encoder.GetVideoBitrate();
}

} // namespace

void FConductor::sendAudio(const char* Data, int Size)
{
    if (!HasPayload(Data, Size, "sendAudio") || !IsLoggedIn(*this))
        return;
    rtc::scoped_refptr<FNetworkAudioCapturer> Device;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Device = AudioDevice;
    }
    if (!Device)
        return;
    Device->ProcessPacket(kAudioPacket, Data, static_cast<uint32_t>(Size));
    set_healthy_status_publishing_audio(true);
}

void FConductor::sendData(const char* Data, int Size)
{
    if (!HasPayload(Data, Size, "sendData") || !IsLoggedIn(*this))
        return;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        if (!RoomDataChannel)
            return;
    }
    // Sent on the signalling thread: a loop that has quit drops it instead
    // of being asked to block for it. The channel is taken there too: the
    // last reference to an engine channel ends it with a call that waits for
    // its signalling thread, and one taken here becomes the last when the
    // session ends meanwhile, with a loop that runs no more (the caller hung).
    const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(Data);
    PostToSignalingThread([this, Message = std::vector<uint8_t>(Bytes, Bytes + Size)] {
        if (rtc::scoped_refptr<webrtc::DataChannelInterface> Channel = GetRoomDataChannel())
            SendToDataChannel(Channel, Message.data(), Message.size());
    });
}

void FConductor::sendImage(const char* Data, int Size)
{
    if (!HasPayload(Data, Size, "sendImage") || !IsLoggedIn(*this))
        return;
    // No streams yet: nothing to encode for.
    if (!GetVideoCapturer())
        return;
    ImageEncoder.SendImage(reinterpret_cast<const uint8_t*>(Data), Size, Settings->videoInFormat,
                           [this](const uint8_t* AccessUnit, size_t Length) {
                               FeedVideoCapturer(kVideoPacket, AccessUnit, static_cast<uint32_t>(Length));
                           });
    set_healthy_status_publishing_video(true);
}

void FConductor::sendMessageToUser(const char* Message, const char* UserId)
{
    if (!HasId(UserId, "sendMessageToUser", "message not sent"))
        return;
    if (!IsLoggedIn(*this)) {
        EG_LOG(LogDefault, Warning, "%s: not in a room, message not sent", "sendMessageToUser");
        return;
    }
    RTCConnection.sendMessageToUser(Message ? std::string(Message) : std::string(),
                                    ReadDecimalId(UserId, "sendMessageToUser"));
}

void FConductor::setUserAttribute(const char* Attribute)
{
    RTCConnection.setUserAttribute(Attribute ? std::string(Attribute) : std::string());
}

void FConductor::getUserAttribute(const char* UserId)
{
    if (!HasId(UserId, "getUserAttribute", "nothing asked"))
        return;
    RTCConnection.getUserAttribute(ReadDecimalId(UserId, "getUserAttribute"));
}

void FConductor::setParamSettings(RtcParameterSettings* Record, RtcParameterSettings::RtcParamSettingType Type)
{
    if (!Record)
        return;
    switch (Type) {
    case RtcParameterSettings::RTC_PARAM_VIDEO_BITRATE:
        Settings->videoBitrate = Record->videoBitrate;
        ApplyVideoBitrate(ImageEncoder, *Settings);
        break;
    case RtcParameterSettings::RTC_PARAM_ALL:
        *Settings = *Record;
        bReceiveVideo = bVideo = Settings->hasVideo;
        bAudio = Settings->hasAudio;
        bData = bReceiveData = Settings->hasData;
        bAutoPublish = Settings->autoPublish;
        bAutoSubscribe = Settings->autoSubscribe;
        ApplyVideoBitrate(ImageEncoder, *Settings);
        if (Record->videoInFormat == FJpegH264Encoder::VideoInFormatI420)
            ApplyPictureSize(ImageEncoder, *Record);
        break;
    case RtcParameterSettings::RTC_PARAM_VIDEO_IN_SIZE:
        if (Record->videoInFormat == FJpegH264Encoder::VideoInFormatI420 ||
            Settings->videoInFormat == FJpegH264Encoder::VideoInFormatI420)
            ApplyPictureSize(ImageEncoder, *Record);
        break;
    default:
        break;
    }
}

void FConductor::subscribeStreaming(const char* FeedId, IAudioFrameObserver* AudioObserver,
                                    IVideoFrameObserver* VideoObserver, IDataFrameObserver* DataObserver)
{
    // The registered observers receive the feed; these three are not used.
    const char* Text = FeedId ? FeedId : "";
    EG_LOG(LogDefault, Log, "subscribeStreaming: %s.\n", Text);
    if (!HasId(FeedId, "subscribeStreaming", "nothing subscribed"))
        return;
    const uint64_t Feed = ReadDecimalId(FeedId, "subscribeStreaming");
    if (Feed == 0) {
        // No feed has it; asking would also reset the feed the room follows.
        EG_LOG(LogDefault, Warning, "%s: feed 0 is no feed, nothing subscribed", "subscribeStreaming");
        return;
    }
    RTCConnection.subscriberCreateHandle(Feed, "out");
}

void FConductor::stopSubscribeStreaming(const char* FeedId)
{
    // The listener whose offer came last is left, whatever feed is named.
    EG_LOG(LogDefault, Log, "stopSubscribeStreaming: %s.\n", FeedId ? FeedId : "");
    RTCConnection.detach(ListenerHandleId);
}

void FConductor::stopPublish()
{
    RTCConnection.unpublish(PublisherHandleId);
}

// The camera, preview, volume, live-streaming and recording operations of
// the SDK interface have nothing behind them on this platform.
void FConductor::setLocalVideoMirror(bool Mirror) {}
void FConductor::openCamera(char* DeviceId) {}
void FConductor::closeCamera() {}
void FConductor::startPreview() {}
void FConductor::stopPreview() {}
void FConductor::muteCamera(bool Mute) {}
void FConductor::muteMicphone(bool Mute) {}
void FConductor::setVolume(int Volume) {}
void FConductor::setLiveStreamingRole(const char* Role) {}
void FConductor::setRecording(bool Recording) {}

int FConductor::setLiveStreamingURL(const char* Url)
{
    return 0;
}

int FConductor::setLiveStreamingMix(bool Mix)
{
    return 0;
}
