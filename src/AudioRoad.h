#pragma once

// What the proxy tells the WebRTC engine about its audio: UE4's game audio
// (music, effects, steady tones), already mixed for listening, that must
// reach the room as it was played. The engine takes every sending stream for
// a microphone and cleans it up; the setting here says which measurement
// called for switching that off. An SDK caller's PCM may well come from a
// microphone, so the SDK keeps the engine's treatment.

#include "CmdLine.h"
#include "api/audio_options.h"

namespace AudioRoad {

// Whose audio a conductor publishes.
enum class ESource {
    Game,   // the proxy: UE4's PCM
    Caller, // the SDK: whatever the caller hands to sendAudio
};

// The options of the audio source the published track is made from.
ZARNU_API cricket::AudioOptions SourceOptions(ESource Source);

} // namespace AudioRoad
