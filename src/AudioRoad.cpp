#include "AudioRoad.h"

#include <vector>

#include "ProxyCommon.h"
#include "absl/strings/match.h"
#include "media/base/media_constants.h"
#include "pc/session_description.h"

namespace AudioRoad {

namespace {

bool IsOpus(const cricket::AudioCodec& Codec)
{
    return absl::EqualsIgnoreCase(Codec.name, cricket::kOpusCodecName);
}

} // namespace

cricket::AudioOptions SourceOptions(ESource Source)
{
    cricket::AudioOptions Options;
    if (Source == ESource::Caller)
        return Options;
    // The engine's audio processing module (the built-in one, as the factory
    // is given none) starts with echo cancellation, gain control, noise
    // suppression and the high-pass filter on, and a source's options that
    // are unset leave them so. Figures: fake UE4 -> proxy -> Janus -> aiortc
    // subscriber, 48 kHz stereo sine tones, the level of each quarter second
    // at the subscriber in peak dBFS (from 0.5 s into the tone on):
    //   sent                  engine's treatment          all four off
    //   440 Hz -12, for 10 s  -23.4 rising to -19.8       -12.0 throughout
    //   440 Hz -30, 3 s       -40.7 .. -41.9              -30.0
    //   440 Hz  -6, 3 s after  -2.0 falling to -6.0        -6.0
    //   100 Hz -12, 3 s after -12.8 falling to -20.5      -12.3
    //    60 Hz -12, for 10 s  -32.2 falling to -40.5      -14.8
    // (below 100 Hz the rest was Opus's own voice mode: AnnounceChannels).
    // The whole proxy's CPU on a steady tone beside a small video:
    // 0.052-0.059 -> 0.044-0.047 s per s; an engine without any module did no
    // better (0.043-0.047), so the factory keeps its built-in one.
    Options.echo_cancellation = false;
    Options.auto_gain_control = false;
    Options.noise_suppression = false;
    Options.highpass_filter = false;
    return Options;
}

void AnnounceChannels(webrtc::SessionDescriptionInterface& Offer, ESource Source)
{
    if (Source == ESource::Caller)
        return;
    // Janus's videoroom marks the publisher's Opus stereo on either
    // "sprop-stereo=1" or "stereo=1", answers "stereo=1" and offers its
    // subscribers "stereo=1"; only the first says what the proxy does (it
    // receives no audio). Figures on the same road, stereo tones of 3 s each
    // in peak dBFS per channel at the subscriber, mono encoder -> stereo:
    //   60 Hz -12 on both                  -14.8 / -14.8  ->  -12.0 / -12.0
    //   440 Hz -12 left, silence right     -18.0 / -18.0  ->  -12.0 / silent
    //   1000 Hz -20 left, 300 Hz -10 right -15.6 / -15.6  ->  -20.0 / -10.0
    // The engine's Opus rate goes from 32 to 64 kbit/s; the whole proxy's CPU
    // over the 22 s run: 1.28-1.33 -> 1.32-1.55 s (0.059 -> 0.061 s per s,
    // medians).
    cricket::SessionDescription* Desc = Offer.description();
    if (!Desc) {
        EG_LOG(LogDefault, Warning, "AudioRoad: the offer has no description: game audio is not announced as stereo");
        return;
    }
    for (cricket::ContentInfo& Content : Desc->contents()) {
        cricket::MediaContentDescription* Media = Content.media_description();
        cricket::AudioContentDescription* Audio = Media ? Media->as_audio() : nullptr;
        if (!Audio)
            continue;
        std::vector<cricket::AudioCodec> Codecs = Audio->codecs();
        bool bOpus = false;
        for (cricket::AudioCodec& Codec : Codecs) {
            if (IsOpus(Codec)) {
                Codec.SetParam(cricket::kCodecParamSPropStereo, 1);
                bOpus = true;
            }
        }
        if (bOpus)
            Audio->set_codecs(Codecs);
        else
            EG_LOG(LogDefault, Warning,
                   "AudioRoad: audio section \"%s\" of the offer has no Opus: game audio is not announced as stereo",
                   Content.name.c_str());
    }
}

void NoteAnswer(const webrtc::SessionDescriptionInterface& Answer, ESource Source)
{
    const cricket::SessionDescription* Desc = Answer.description();
    if (Source == ESource::Caller || !Desc)
        return;
    for (const cricket::ContentInfo& Content : Desc->contents()) {
        const cricket::MediaContentDescription* Media = Content.media_description();
        const cricket::AudioContentDescription* Audio = Media ? Media->as_audio() : nullptr;
        if (!Audio)
            continue;
        for (const cricket::AudioCodec& Codec : Audio->codecs()) {
            std::string Stereo;
            if (IsOpus(Codec) && !(Codec.GetParam(cricket::kCodecParamStereo, &Stereo) && Stereo == "1"))
                EG_LOG(LogDefault, Warning,
                       "AudioRoad: the room answered Opus without stereo=1: game audio goes out in mono, voice mode");
        }
    }
}

} // namespace AudioRoad
