// What the proxy tells the engine and the room about its audio: the offer
// says that game audio is sent in stereo (only that changes in it), and an
// answer that keeps the engine's Opus encoder in mono is logged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AudioRoad.h"
#include "LogCapture.h"

namespace {

using AudioRoad::ESource;

// The proxy's publisher offer as the engine writes it (trimmed to what the
// rule reads: the audio section, with Opus, RED and telephone-event, and a
// video section).
const std::string kOfferHead = "v=0\r\n"
                               "o=- 6374110103369210924 2 IN IP4 127.0.0.1\r\n"
                               "s=-\r\n"
                               "t=0 0\r\n"
                               "a=group:BUNDLE 0 1\r\n"
                               "a=msid-semantic: WMS stream_id\r\n";
// Names mid 1, the second id in the head's BUNDLE group, so it belongs after an audio section with
// mid 0. In the offer cases it also shows that the announcement leaves the video section alone,
// because whole texts are compared.
const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 106\r\n"
                           "c=IN IP4 0.0.0.0\r\n"
                           "a=rtcp:9 IN IP4 0.0.0.0\r\n"
                           "a=ice-ufrag:Miud\r\n"
                           "a=ice-pwd:fLq60grJBTRs+D2TEoxWwY+2\r\n"
                           "a=fingerprint:sha-256 2D:FD:BC:34:97:44:2E:CC:C2:33:00:6D:38:DF:6D:9D:AC:F9:5D:D1:15:E4:"
                           "E4:90:F5:A1:49:31:89:66:0B:D6\r\n"
                           "a=setup:actpass\r\n"
                           "a=mid:1\r\n"
                           "a=sendonly\r\n"
                           "a=rtcp-mux\r\n"
                           "a=rtpmap:106 H264/90000\r\n"
                           "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

// Payloads fills the format list of the m= line and Codecs is appended last, so both must name the
// same payload numbers: Audio("111", "a=rtpmap:111 opus/48000/2\r\n") gives "m=audio 9
// UDP/TLS/RTP/SAVPF 111" and ends with that rtpmap line. Codecs must bring its own \r\n endings,
// since nothing is added after it.
std::string Audio(const std::string& Payloads, const std::string& Codecs)
{
    return "m=audio 9 UDP/TLS/RTP/SAVPF " + Payloads +
           "\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Miud\r\n"
           "a=ice-pwd:fLq60grJBTRs+D2TEoxWwY+2\r\n"
           "a=fingerprint:sha-256 2D:FD:BC:34:97:44:2E:CC:C2:33:00:6D:38:DF:6D:9D:AC:F9:5D:D1:15:E4:E4:90:F5:A1:"
           "49:31:89:66:0B:D6\r\n"
           "a=setup:actpass\r\n"
           "a=mid:0\r\n"
           "a=sendonly\r\n"
           "a=rtcp-mux\r\n" +
           Codecs;
}

// Goes with the payload list "111 63 110". The RED line "111/111" refers to Opus by its payload
// number, so it mentions 111 without being an Opus parameter line and has to come through
// unchanged.
const std::string kEngineOpus = "a=rtpmap:111 opus/48000/2\r\n"
                                "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                                "a=rtpmap:63 red/48000/2\r\n"
                                "a=fmtp:63 111/111\r\n"
                                "a=rtpmap:110 telephone-event/48000\r\n";

// Returns null when the text is refused. The EXPECT only records the failure, with the offending
// line and the reason, so callers must assert on the result before they dereference it.
std::unique_ptr<webrtc::SessionDescriptionInterface> Parse(webrtc::SdpType Type, const std::string& Sdp)
{
    webrtc::SdpParseError Error;
    auto Desc = webrtc::CreateSessionDescription(Type, Sdp, &Error);
    EXPECT_TRUE(Desc) << Error.line << ": " << Error.description;
    return Desc;
}

// Both sides of a comparison go through this serialiser, so differences in layout between the
// handwritten SDP and the library's output don't count as changes.
std::string Text(const webrtc::SessionDescriptionInterface& Desc)
{
    std::string Out;
    Desc.ToString(&Out);
    return Out;
}

// Text with its first From replaced by To.
std::string Replaced(std::string Text, const std::string& From, const std::string& To)
{
    const size_t At = Text.find(From);
    // From has to occur in the serialised text. If it doesn't, the failure is recorded here and
    // the check below avoids std::string::replace, which throws out_of_range for npos.
    EXPECT_NE(At, std::string::npos) << From;
    if (At != std::string::npos)
        Text.replace(At, From.size(), To);
    return Text;
}

} // namespace

TEST(AudioRoadOffer, GameAudioIsAnnouncedAsStereoAndNothingElseChanges)
{
    const std::string kNoOpus = "a=rtpmap:0 PCMU/8000\r\n";
    struct FCase {
        const char* Name;
        ESource Source;
        std::string Sdp;
        // From is looked up in the serialised offer, not in Sdp, so it must be spelled as the
        // library writes it. That is why sprop-stereo=1 is expected between minptime and
        // useinbandfec, in alphabetical order.
        std::string From, To; // the one change to the engine's text ("": none)
        size_t Warnings;
    };
    // EngineOffer and CallerAudio use the same SDP and differ only in source, so the pair shows
    // that the source decides. An audio section without Opus earns one warning, while an offer
    // with no audio at all earns none.
    const FCase Cases[] = {
        {"EngineOffer", ESource::Game, kOfferHead + Audio("111 63 110", kEngineOpus) + kVideo,
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n", "a=fmtp:111 minptime=10;sprop-stereo=1;useinbandfec=1\r\n", 0},
        {"OpusWithoutParameters", ESource::Game, kOfferHead + Audio("111", "a=rtpmap:111 opus/48000/2\r\n") + kVideo,
         "a=rtpmap:111 opus/48000/2\r\n", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 sprop-stereo=1\r\n", 0},
        {"AlreadyAnnounced", ESource::Game,
         kOfferHead + Audio("111", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 sprop-stereo=1\r\n") + kVideo, "", "", 0},
        {"AudioWithoutOpus", ESource::Game, kOfferHead + Audio("0", kNoOpus) + kVideo, "", "", 1},
        {"NoAudio", ESource::Game, kOfferHead + kVideo, "", "", 0},
        {"CallerAudio", ESource::Caller, kOfferHead + Audio("111 63 110", kEngineOpus) + kVideo, "", "", 0},
    };
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Offer = Parse(webrtc::SdpType::kOffer, Case.Sdp);
        ASSERT_TRUE(Offer);
        // Taken before the call because AnnounceChannels changes the offer in place.
        const std::string Before = Text(*Offer);
        FLogCapture Log;
        AudioRoad::AnnounceChannels(*Offer, Case.Source);
        // Comparing the entire text catches an unwanted edit in any section, not just a missing
        // sprop-stereo.
        EXPECT_EQ(Text(*Offer), Case.From.empty() ? Before : Replaced(Before, Case.From, Case.To));
        EXPECT_EQ(Log.Count("game audio is not announced as stereo"), Case.Warnings);
    }
}

TEST(AudioRoadAnswer, AnOpusAnswerWithoutStereoIsLoggedForGameAudio)
{
    struct FCase {
        const char* Name;
        ESource Source;
        std::string Fmtp;
        size_t Warnings;
    };
    // In Opus SDP a missing stereo parameter means mono, so leaving it out and stereo=0 both count
    // as one warning. The caller case repeats the mono answer and expects silence.
    const FCase Cases[] = {
        {"RoomTakesStereo", ESource::Game, "a=fmtp:111 stereo=1;useinbandfec=1\r\n", 0},
        {"RoomTakesMono", ESource::Game, "a=fmtp:111 useinbandfec=1\r\n", 1},
        {"RoomSaysStereo0", ESource::Game, "a=fmtp:111 stereo=0\r\n", 1},
        {"CallerAudio", ESource::Caller, "a=fmtp:111 useinbandfec=1\r\n", 0},
    };
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The rule reads only the codecs, so the offer's other lines serve.
        auto Answer =
            Parse(webrtc::SdpType::kAnswer, kOfferHead + Audio("111", "a=rtpmap:111 opus/48000/2\r\n" + Case.Fmtp));
        ASSERT_TRUE(Answer);
        // Created for each case after parsing, so the count covers what NoteAnswer logs for this
        // answer.
        FLogCapture Log;
        AudioRoad::NoteAnswer(*Answer, Case.Source);
        EXPECT_EQ(Log.Count("the room answered Opus without stereo=1"), Case.Warnings);
    }
}
