#include "AudioRoad.h"

namespace AudioRoad {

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
    // (below 100 Hz the rest is Opus's own, in its voice mode). The whole
    // proxy's CPU on a steady tone beside a small video: 0.052-0.059 ->
    // 0.044-0.047 s per s; an engine without any module did no better
    // (0.043-0.047), so the factory keeps its built-in one.
    Options.echo_cancellation = false;
    Options.auto_gain_control = false;
    Options.noise_suppression = false;
    Options.highpass_filter = false;
    return Options;
}

} // namespace AudioRoad
