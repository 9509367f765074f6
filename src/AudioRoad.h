#pragma once

// What the proxy tells the WebRTC engine about its audio: UE4's game audio
// (music, effects, steady tones), already mixed for listening, that must
// reach the room as it was played. The engine takes every sending stream for
// a microphone and cleans it up, and encodes it as voice, in mono; each
// setting here says which measurement called for switching that off. An SDK caller's PCM may well come from a
// microphone, so the SDK keeps the engine's treatment.

#include "CmdLine.h"
#include "api/audio_options.h"
#include "api/jsep.h"

namespace AudioRoad {

// Whose audio a conductor publishes.
enum class ESource {
    Game,   // the proxy: UE4's PCM
    Caller, // the SDK: whatever the caller hands to sendAudio
};

// The options of the audio source the published track is made from.
cricket::AudioOptions SourceOptions(ESource Source);

// The engine's Opus encoder takes its channel count from the "stereo"
// parameter of the answer (one channel without it) and runs in voice mode
// with one channel, music mode with two. The room answers "stereo=1" when the
// offer says that the publisher sends stereo ("sprop-stereo=1"), so the
// proxy's offer says so before it is set and sent; nothing else in it
// changes. An audio section without Opus is logged and left as it is.
void AnnounceChannels(webrtc::SessionDescriptionInterface& Offer, ESource Source);

// Logs an answer whose Opus the engine encodes in mono for game audio.
void NoteAnswer(const webrtc::SessionDescriptionInterface& Answer, ESource Source);

} // namespace AudioRoad
