// The SDK room client: fixed results, caller input it must survive, settings
// records, and the worker's lifecycle across logins, logouts and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Conductor.h"
#include "LogCapture.h"
#include "RefusedPort.h"
#include "RtcRoomClient.h"
#include "ZarnuRtcInterfaceImplementation.h"

namespace {

using zarnurtc::RtcRoomClient;
using zarnurtc::RtcRoomClientImple;

// A room server URL that refuses connections: the login goes nowhere.
const std::string& Nowhere()
{
    // Both statics are built on the first call and live until the process ends, so every client in
    // these tests is given the same URL. Port has to stay above Url, which reads its number.
    static FRefusedPort Port;
    static const std::string Url = "ws://127.0.0.1:" + std::to_string(Port.Port()) + "/janus";
    return Url;
}

// Owns one client for the length of a test and shows it from two sides: Base for the calls an SDK
// user makes, Impl for looking at the state behind them. The object is ended through Destory() and
// not with delete, so a test using this struct must not call Destory() on Base itself.
struct FClient {
    FClient()
        : Base(zarnurtc::createZarnuRtcRoomClient()), Impl(static_cast<RtcRoomClientImple*>(Base))
    {
        // Set before a test can log in, so that a loginRoom starts a real worker whose connection
        // attempt is refused locally.
        Base->setMediaServerURL(Nowhere().c_str());
    }
    ~FClient()
    {
        if (Base)
            Base->Destory();
    }
    // Base must stay declared before Impl: members are initialised in declaration order, and Impl
    // is cast from Base. The static_cast makes no run-time check, so it relies on the factory
    // creating an RtcRoomClientImple.
    RtcRoomClient* Base;
    RtcRoomClientImple* Impl;
};

// This class and the three observers after it have empty callbacks because the registration test
// compares nothing but their addresses.
class FNullListener : public IRtcMessageListener {
public:
    void onRtcMessage(RtcMessage*) override {}
};
class FNullAudio : public IAudioFrameObserver {
public:
    void onAudioFrame(int64_t, const char*, int, int, int) override {}
};
class FNullVideo : public IVideoFrameObserver {
public:
    void onVideoFrame(int64_t, const uint8_t*, int, int, int, int) override {}
};
class FNullData : public IDataFrameObserver {
public:
    void onDataFrame(int64_t, const void*, unsigned int) override {}
};

// Positions of the lines containing each text, in the order given; -1 when
// one is missing.
std::vector<long> PositionsOf(const std::vector<std::string>& Lines, const std::vector<std::string>& Texts)
{
    std::vector<long> Pos;
    size_t From = 0;
    for (const std::string& Text : Texts) {
        long Found = -1;
        for (size_t I = From; I < Lines.size(); ++I) {
            if (Lines[I].find(Text) != std::string::npos) {
                Found = static_cast<long>(I);
                From = I + 1;
                break;
            }
        }
        Pos.push_back(Found);
    }
    return Pos;
}

// The order matters: PositionsOf looks for these one after the other, so a session that logs
// "cleanupRoom OK." after "VelkWorkerThread exit." yields a -1 even though both lines are there.
const std::vector<std::string> kWorkerLines = {
    "RtcRoomClientImple::loginRoom", "VelkWorkerThread enter.", "VelkWorkerThread before Run.",
    "VelkWorkerThread after Run.",   "cleanupRoom OK.",         "VelkWorkerThread exit.",
};

TEST(SdkClient, FixedResults)
{
    FClient C;
    RtcRoomClient* Client = C.Base;
    struct FCase {
        const char* Name;
        int Got;
        int Expected;
    };
    // The calls run while this array is being initialised, from top to bottom, and the loop below
    // compares the stored results afterwards. The version row fits the int table because strcmp
    // gives 0 for equal texts.
    const FCase Cases[] = {
        {"getConnectionStats publisher", Client->getConnectionStats(RTC_CONNECTION_PUBLISHER), 400},
        {"getConnectionStats listener", Client->getConnectionStats(RTC_CONNECTION_LISTENER), 400},
        {"getConnectionStats unknown type", Client->getConnectionStats(static_cast<ConnectionType>(77)), 400},
        {"setLiveStreamingURL", Client->setLiveStreamingURL("rtmp://127.0.0.1/live"), 0},
        {"setLiveStreamingURL null", Client->setLiveStreamingURL(nullptr), 0},
        {"setLiveStreamingMix on", Client->setLiveStreamingMix(true), 0},
        {"setLiveStreamingMix off", Client->setLiveStreamingMix(false), 0},
        {"version text", std::strcmp(getZarnuRtcSdkVersion(), "0.2.1"), 0},
    };
    for (const FCase& Case : Cases)
        EXPECT_EQ(Case.Got, Case.Expected) << Case.Name;

    // The operations with nothing behind them leave everything alone.
    int Count = 12345;
    // An address that is never dereferenced here. Together with the odd count it makes a write
    // through either argument visible, which a null pointer and a count of 0 could hide.
    RtcRoomUserInfo* Users = reinterpret_cast<RtcRoomUserInfo*>(0x1);
    Client->getRoomStates(&Users, Count);
    EXPECT_EQ(Count, 12345);
    EXPECT_EQ(Users, reinterpret_cast<RtcRoomUserInfo*>(0x1));
    EXPECT_EQ(zarnurtc::getVideoDeviceList(Count), nullptr);
    EXPECT_EQ(Count, 12345);
    zarnurtc::freeVideoDeviceList(nullptr);
    zarnurtc::setVideoDevice(nullptr);
    char Camera[] = "cam0";
    // From here to registerExternalVideoCapturer there is no result to compare: the calls pass if
    // they return, with null pointers and a negative volume among the inputs.
    Client->openCamera(Camera);
    Client->openCamera(nullptr);
    Client->closeCamera();
    Client->startPreview();
    Client->stopPreview();
    Client->setLocalVideoMirror(true);
    Client->muteCamera(true);
    Client->muteMicphone(true);
    Client->setVolume(-5);
    Client->setLiveStreamingRole(nullptr);
    Client->setRecording(true);
    Client->registerExternalVideoCapturer(nullptr);

    // The capture encloses author() alone, so Printed holds just what that call writes: one line,
    // hence exactly one newline, with the version in it.
    testing::internal::CaptureStdout();
    const char* Author = author();
    const std::string Printed = testing::internal::GetCapturedStdout();
    // This has to be fatal, since strlen on a null pointer is undefined.
    ASSERT_NE(Author, nullptr);
    EXPECT_GT(std::strlen(Author), 0u);
    EXPECT_NE(Printed.find("0.2.1"), std::string::npos) << Printed;
    EXPECT_EQ(std::count(Printed.begin(), Printed.end(), '\n'), 1) << Printed;
}

TEST(SdkClient, SettersCopyTextsAndTakeNullAsEmpty)
{
    FClient C;
    RtcRoomClient* Client = C.Base;
    FConductor* Conductor = C.Impl->GetConductor();
    // Checked before any setter runs, so the tag is the one the client gives its conductor when it
    // is created.
    EXPECT_EQ(Conductor->SdkTag, "VELK.Linux.SDK V0.2.1");

    using FSetter = void (RtcRoomClient::*)(const char*);
    struct FCase {
        const char* Name;
        FSetter Setter;
        std::string FConductor::*Field;
    };
    // Each row ties a setter of the public interface to the conductor field it must reach. A
    // setter wired to a neighbour's field fails on its own row, because the text carries the
    // setter's name.
    const FCase Cases[] = {
        {"setAppID", &RtcRoomClient::setAppID, &FConductor::AppId},
        {"setMediaServerURL", &RtcRoomClient::setMediaServerURL, &FConductor::ServerUrl},
        {"setCER", &RtcRoomClient::setCER, &FConductor::CaFile},
        {"setFeedId", &RtcRoomClient::setFeedId, &FConductor::FeedIdText},
        {"setUE4", &RtcRoomClient::setUE4, &FConductor::UE4Address},
        {"setUE4DRC", &RtcRoomClient::setUE4DRC, &FConductor::DrcTable},
        {"setAS", &RtcRoomClient::setAS, &FConductor::ASAddress},
        {"setDHA", &RtcRoomClient::setDHA, &FConductor::DHAAddress},
        {"setDumpAudioOutput", &RtcRoomClient::setDumpAudioOutput, &FConductor::DumpAudioOutput},
        {"setDumpVideoOutput", &RtcRoomClient::setDumpVideoOutput, &FConductor::DumpVideoOutput},
        {"setCandidateIP", &RtcRoomClient::setCandidateIP, &FConductor::CandidateIp},
        {"setMediaServerIP", &RtcRoomClient::setMediaServerIP, &FConductor::MediaServerIp},
    };
    // The real text goes in first and null second, so the empty result proves that null clears a
    // stored value and not just that the field was empty from the start.
    for (const FCase& Case : Cases) {
        std::string Text = std::string("value of ") + Case.Name;
        (Client->*Case.Setter)(Text.c_str());
        Text.assign(Text.size(), 'x'); // the conductor keeps its own copy
        EXPECT_EQ(Conductor->*Case.Field, std::string("value of ") + Case.Name) << Case.Name;
        (Client->*Case.Setter)(nullptr);
        EXPECT_EQ(Conductor->*Case.Field, "") << Case.Name << " with null";
    }

    // Null arguments of the media and message operations are refused with a
    // line saying what was not done, and change nothing. A null attribute is
    // the empty one, like the setters' texts: here it is refused for want of
    // a link; a null feed id of stopSubscribeStreaming is only logged, as
    // every feed id of it is.
    struct FRefusal {
        const char* Name;
        std::function<void()> Call;
        const char* Line;
    };
    // The lambdas run in the loop below, not here. Each Line is a piece of the expected log text,
    // and its number is the size passed in: sendAudio(nullptr, 960) must report 960 bytes.
    const FRefusal Refusals[] = {
        {"sendMessageToUser", [&] { Client->sendMessageToUser(nullptr, nullptr); },
         "sendMessageToUser: no id given, message not sent"},
        {"setUserAttribute", [&] { Client->setUserAttribute(nullptr); },
         "no link to the room server; setuserattribute not sent"},
        {"getUserAttribute", [&] { Client->getUserAttribute(nullptr); }, "getUserAttribute: no id given, nothing asked"},
        {"subscribeStreaming", [&] { Client->subscribeStreaming(nullptr, nullptr, nullptr, nullptr); },
         "subscribeStreaming: no id given, nothing subscribed"},
        {"stopSubscribeStreaming", [&] { Client->stopSubscribeStreaming(nullptr); }, "stopSubscribeStreaming: ."},
        {"sendAudio", [&] { Client->sendAudio(nullptr, 960); }, "sendAudio: 960 bytes announced without data, dropped"},
        {"sendImage", [&] { Client->sendImage(nullptr, 100); }, "sendImage: 100 bytes announced without data, dropped"},
        {"sendData", [&] { Client->sendData(nullptr, 10); }, "sendData: 10 bytes announced without data, dropped"},
    };
    const uint64_t FeedBefore = 4242; // the feed the room client follows
    // A nonzero feed makes a reset to 0 visible. This matters most for stopSubscribeStreaming,
    // which must log its line and still leave the followed feed alone.
    Conductor->RTCConnection.FeedId = FeedBefore;
    for (const FRefusal& Refusal : Refusals) {
        // A new capture for each case, so that a count of 1 belongs to this call and not to an
        // earlier one.
        FLogCapture Log;
        Refusal.Call();
        EXPECT_EQ(Log.Count(Refusal.Line), 1u) << Refusal.Name;
        EXPECT_EQ(Conductor->GetRoomState(), FConductor::VELK_ROOM_INITIAL) << Refusal.Name;
        EXPECT_EQ(Conductor->RTCConnection.FeedId.load(), FeedBefore) << Refusal.Name;
        EXPECT_EQ(Conductor->RTCConnection.PendingTransactions(), 0u) << Refusal.Name;
        EXPECT_EQ(Conductor->RTCConnection.HandleCount(), 0u) << Refusal.Name;
        EXPECT_EQ(Conductor->ListenerHandleId.load(), 0u) << Refusal.Name;
    }
    // Null arguments give an empty text here, not a null pointer.
    const char* Server = Client->getRtcServerFromPlatform(nullptr, nullptr);
    ASSERT_NE(Server, nullptr);
    EXPECT_STREQ(Server, "");
}

TEST(SdkClient, RegistrationsTakeTheFirstElementAndNullTakesAway)
{
    FClient C;
    RtcRoomClient* Client = C.Base;
    FConductor* Conductor = C.Impl->GetConductor();
    // These are declared after C and therefore destroyed before it. The null registrations at the
    // end of the test leave the client without pointers to them by the time it is destroyed
    // itself.
    FNullListener Listener;
    FNullAudio Audio1, Audio2;
    FNullVideo Video;
    FNullData Data;

    // Two elements, so that finding Audio1 in the conductor shows the first was taken and not the
    // last.
    IAudioFrameObserver* Audios[] = {&Audio1, &Audio2};
    IVideoFrameObserver* Videos[] = {&Video};
    IDataFrameObserver* Datas[] = {&Data};
    Client->registerAudioFrameObserver(Audios, 0); // the count is not read
    Client->registerVideoFrameObserver(Videos, 1);
    // Announcing 5 elements for an array of one is harmless only because the count is ignored;
    // code that walked the array by its count would read past its end.
    Client->registerDataFrameObserver(Datas, 5);
    Client->registerRtcMessageListener(&Listener);
    EXPECT_EQ(Conductor->AudioFrameObserver, &Audio1);
    EXPECT_EQ(Conductor->VideoFrameObserver, &Video);
    EXPECT_EQ(Conductor->DataFrameObserver, &Data);
    EXPECT_EQ(Conductor->MessageListener, &Listener);

    // A null first element and a null array both take the observer away.
    IVideoFrameObserver* NoVideo[] = {nullptr};
    Client->registerVideoFrameObserver(NoVideo, 0);
    Client->registerAudioFrameObserver(nullptr, 1);
    Client->registerDataFrameObserver(nullptr, 0);
    Client->registerRtcMessageListener(nullptr);
    EXPECT_EQ(Conductor->VideoFrameObserver, nullptr);
    EXPECT_EQ(Conductor->AudioFrameObserver, nullptr);
    EXPECT_EQ(Conductor->DataFrameObserver, nullptr);
    EXPECT_EQ(Conductor->MessageListener, nullptr);
}

TEST(SdkClient, SettingsRecordsFollowTheSelector)
{
    FClient C;
    RtcRoomClient* Client = C.Base;
    const RtcParameterSettings Defaults;
    // Field by field: the record has a padding byte.
    auto Same = [](const RtcParameterSettings& A, const RtcParameterSettings& B) {
        // A field added to the record has to be added to this comparison as well, or a selector
        // that wrongly copies or skips it goes unnoticed.
        return A.hasVideo == B.hasVideo && A.hasAudio == B.hasAudio && A.hasData == B.hasData &&
               A.audioInSampleRate == B.audioInSampleRate && A.audioInChannels == B.audioInChannels &&
               A.audioOutSampleRate == B.audioOutSampleRate && A.audioOutChannels == B.audioOutChannels &&
               A.videoInWidth == B.videoInWidth && A.videoInHeight == B.videoInHeight &&
               A.reserved1 == B.reserved1 && A.videoBitrate == B.videoBitrate && A.reserved2 == B.reserved2 &&
               A.videoInFormat == B.videoInFormat && A.reserved3 == B.reserved3 && A.reserved4 == B.reserved4 &&
               A.reserved5 == B.reserved5 && A.autoPublish == B.autoPublish &&
               A.autoSubscribe == B.autoSubscribe && A.isPublisher == B.isPublisher &&
               A.isListener == B.isListener;
    };
    // Both are references, so each Same() below reads the current values. The client and its
    // conductor hold separate records, and a setting has to reach both. The second reference stays
    // valid as long as the conductor writes into its record instead of replacing it.
    const RtcParameterSettings& Own = C.Impl->GetSettings();
    const RtcParameterSettings& Conductors = *C.Impl->GetConductor()->Settings;

    // A null record changes neither record, whatever the selector.
    for (int Selector : {8, 9, 14}) {
        Client->setParamSettings(nullptr, static_cast<RtcParameterSettings::RtcParamSettingType>(Selector));
        EXPECT_TRUE(Same(Own, Defaults)) << Selector;
        EXPECT_TRUE(Same(Conductors, Defaults)) << Selector;
    }

    // A record of zeros but its bitrate: selector 9 takes only the bitrate.
    RtcParameterSettings Zeros;
    // With the other fields at zero, a selector 9 that copied more than the bitrate would show in
    // each field whose default is not zero.
    std::memset(static_cast<void*>(&Zeros), 0, sizeof(Zeros));
    Zeros.videoBitrate = 800;
    Client->setParamSettings(&Zeros, RtcParameterSettings::RTC_PARAM_VIDEO_BITRATE);
    // The defaults with the bitrate changed to 800 are also what the unknown selectors below must
    // leave in place.
    RtcParameterSettings Expected = Defaults;
    Expected.videoBitrate = 800;
    EXPECT_TRUE(Same(Own, Expected));
    EXPECT_TRUE(Same(Conductors, Expected));

    // Selectors the system does not know change nothing.
    for (int Selector : {1, 8, 20}) {
        Client->setParamSettings(&Zeros, static_cast<RtcParameterSettings::RtcParamSettingType>(Selector));
        EXPECT_TRUE(Same(Own, Expected)) << Selector;
        EXPECT_TRUE(Same(Conductors, Expected)) << Selector;
    }

    // Selector 14 copies the whole record into both.
    RtcParameterSettings All;
    All.hasVideo = false;
    All.hasData = true;
    All.audioInSampleRate = 16000;
    All.videoInFormat = 3;
    All.videoInWidth = 320;
    All.videoInHeight = 240;
    // A reserved field is set too, since selector 14 has to carry the whole record and not just
    // the fields with a known use.
    All.reserved4 = 77;
    All.autoSubscribe = false;
    Client->setParamSettings(&All, RtcParameterSettings::RTC_PARAM_ALL);
    EXPECT_TRUE(Same(Own, All));
    EXPECT_TRUE(Same(Conductors, All));
}

TEST(SdkClient, EngineLogSwitchActsOnChangesOnly)
{
    FLogCapture Log;
    zarnurtc::enableZarnuRtcLog(false); // already off: nothing
    // The spelling has to match the logged text as it stands. With another spelling this count
    // would be 0 whatever happened, and the last check of the test would fail.
    EXPECT_EQ(Log.Count("Disable log funciton"), 0u);
    zarnurtc::enableZarnuRtcLog(true);
    zarnurtc::enableZarnuRtcLog(true);
    EXPECT_EQ(Log.Count("Enable log function"), 1u);
    // The switch is a free function and not part of a client, so the test expects it off at the
    // start and leaves it off for whatever runs next in this process.
    zarnurtc::enableZarnuRtcLog(false);
    zarnurtc::enableZarnuRtcLog(false);
    EXPECT_EQ(Log.Count("Disable log funciton"), 1u);
}

TEST(SdkClient, LoginLogoutCyclesEachRunOneWorkerToItsEnd)
{
    FClient C;
    for (int Cycle = 0; Cycle < 3; ++Cycle) {
        FLogCapture Log;
        // A 1 means that the login was taken on and a worker started, not that the server accepted
        // it: the server refuses the connection in all three cycles.
        ASSERT_EQ(C.Base->loginRoom("room", "1001", "me", "secret"), 1) << Cycle;
        EXPECT_TRUE(C.Impl->IsWorkerRunning());
        // logoutRoom returns after the worker has ended, which is why the running flag, the room
        // state and the log can be checked straight away without waiting.
        EXPECT_EQ(C.Base->logoutRoom(), 1) << Cycle;
        EXPECT_FALSE(C.Impl->IsWorkerRunning()) << Cycle;
        EXPECT_EQ(C.Impl->GetConductor()->GetRoomState(), FConductor::VELK_ROOM_CLEANED_UP) << Cycle;
        const std::vector<std::string> Lines = Log.Get();
        // A -1 stands for a line that is missing or out of order, so this one check covers both.
        for (long Pos : PositionsOf(Lines, kWorkerLines))
            EXPECT_GE(Pos, 0) << "cycle " << Cycle;
        EXPECT_EQ(Log.Count("VelkWorkerThread enter."), 1u) << Cycle;
        EXPECT_EQ(Log.Count("RtcRoomClientImple::logoutRoom() exit."), 1u) << Cycle;
    }
}

TEST(SdkClient, SecondLoginIsRefusedWhileTheWorkerRuns)
{
    FClient C;
    FLogCapture Log;
    ASSERT_EQ(C.Base->loginRoom("room", "1", "a", "t"), 1);
    EXPECT_EQ(C.Base->loginRoom("room", "2", "b", "t"), 0);
    EXPECT_EQ(Log.Count("loginRoom refused"), 1u);
    EXPECT_EQ(C.Base->logoutRoom(), 1);
    // Still one worker after two login calls: the refused one returned 0 without starting
    // anything.
    EXPECT_EQ(Log.Count("VelkWorkerThread enter."), 1u);
    // Once the worker has ended the next login is accepted.
    ASSERT_EQ(C.Base->loginRoom("room", "3", "c", "t"), 1);
    EXPECT_EQ(C.Base->logoutRoom(), 1);
    // One capture spans the whole test, so the two exits are those of the first and third logins.
    EXPECT_EQ(Log.Count("VelkWorkerThread exit."), 2u);
}

TEST(SdkClient, NullLoginTextsAreEmptyTexts)
{
    FClient C;
    // Null texts do not make a login fail at the call: it returns 1 and runs a worker, which the
    // logout then ends as usual.
    ASSERT_EQ(C.Base->loginRoom(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(C.Base->logoutRoom(), 1);
    EXPECT_FALSE(C.Impl->IsWorkerRunning());
}

TEST(SdkClient, LogoutAndDestroyStraightAfterLogin)
{
    // Logout at once, many times over: the request must never be lost to a
    // worker that has not reached its loop yet.
    {
        FClient C;
        for (int I = 0; I < 10; ++I) {
            ASSERT_EQ(C.Base->loginRoom("room", "1", "a", "t"), 1) << I;
            EXPECT_EQ(C.Base->logoutRoom(), 1) << I;
            // Fatal because a worker still running would make the next loginRoom return 0, and the
            // rest of the loop would report that instead of the real failure.
            ASSERT_FALSE(C.Impl->IsWorkerRunning()) << I;
        }
    }
    // Destroy at once: the destructor ends the worker and waits for it.
    for (int I = 0; I < 10; ++I) {
        // The capture must outlive the client, because both lines looked for below are written
        // during Destory(). That is why the client is created by hand here and not through
        // FClient.
        FLogCapture Log;
        RtcRoomClient* Client = zarnurtc::createZarnuRtcRoomClient();
        Client->setMediaServerURL(Nowhere().c_str());
        ASSERT_EQ(Client->loginRoom("room", "1", "a", "t"), 1);
        // Odd rounds wait 1, 3, 5, 7 or 9 ms, and even rounds destroy the client at once.
        if (I % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(I)); // vary where the worker is
        Client->Destory();
        // The second text is searched for after the first, so Pos[1] is also -1 if the destructor
        // finished before the worker's exit line was logged.
        const std::vector<long> Pos =
            PositionsOf(Log.Get(), {"VelkWorkerThread exit.", "RtcRoomClientImple::~RtcRoomClientImple exit."});
        EXPECT_GE(Pos[0], 0) << I;
        EXPECT_GE(Pos[1], 0) << I;
    }
}

TEST(SdkClient, LogoutWithoutLoginReturnsOne)
{
    FClient C;
    RtcRoomClientImple::FTimeouts Short;
    // Only this field departs from the defaults, and it is set before logoutRoom so that the call
    // below already uses it.
    Short.LogoutPauseMs = 10;
    C.Impl->SetTimeouts(Short);
    FLogCapture Log;
    EXPECT_EQ(C.Base->logoutRoom(), 1);
    // back() is the position of the exit line, searched for after the enter line.
    EXPECT_GE(PositionsOf(Log.Get(), {"RtcRoomClientImple::logoutRoom() enter.",
                                      "RtcRoomClientImple::logoutRoom() exit."})
                  .back(),
              0);
    // Logged out and not cleaned up, unlike after the login cycles above: there the room is
    // cleaned up as the worker ends, and here no worker has run.
    EXPECT_EQ(C.Impl->GetConductor()->GetRoomState(), FConductor::VELK_ROOM_LOGGED_OUT);
}

} // namespace
