// The websocket client functions against our scripted room server.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "RTCWebsocket.h"
#include "RefusedPort.h"
#include "ScriptedRoomServer.h"
#include "WaitUntil.h"

using roomtest::FScriptedRoomServer;

// libwebsockets 4.1 leaks the TLS state of a context destroyed while another
// lives; one test here makes such an overlap on purpose. Read by
// LeakSanitizer only, in sanitizer builds.
extern "C" const char* __lsan_default_suppressions()
{
    // The pattern is matched against the module names in a leak's stack, so it silences every leak
    // allocated through that library, not just the overlap. A leak whose stack has no frame there
    // is still reported.
    return "leak:libwebsockets.so\n";
}

namespace {

// One call of the callback. Data holds a copy of the text for reason 8 and stays empty for the
// other reasons.
struct FEvent {
    int Reason;
    std::string Data;
};

// Records what the user callback receives.
struct FRecorder {
    // WaitFor sleeps in the test while another thread runs Callback, so both take this lock before
    // they touch Events.
    std::mutex Mtx;
    std::condition_variable Cv;
    std::vector<FEvent> Events;
    // Starts true and is only ever set to false, so a single unterminated receive stays visible to
    // the end of the test.
    bool TerminatorSeen = true;

    // Static so that it fits a plain function pointer; the recorder comes back through User, which
    // the binding's user field supplies.
    static int Callback(lws*, int Reason, void* User, void* Data, size_t Len)
    {
        auto* Self = static_cast<FRecorder*>(User);
        std::lock_guard<std::mutex> Lock(Self->Mtx);
        std::string Text;
        // Reason 8 is a client receive. The check below reads the byte just after the payload, so
        // a receive buffer must hold Len + 1 bytes.
        if (Reason == 8 && Data) {
            Text.assign(static_cast<const char*>(Data), Len);
            if (static_cast<const char*>(Data)[Len] != '\0')
                Self->TerminatorSeen = false;
        }
        Self->Events.push_back({Reason, Text});
        Self->Cv.notify_all();
        return 0;
    }
    // Counts over everything recorded since the start, so an event that came before the call
    // satisfies it at once. A later wait for the same reason needs a higher total: WaitFor(8, 2)
    // means two messages in all, not two more. Returns false on timeout.
    bool WaitFor(int Reason, int Count = 1, int TimeoutMs = 5000)
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        return Cv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] {
            int N = 0;
            for (auto& E : Events)
                N += E.Reason == Reason;
            return N >= Count;
        });
    }
    std::vector<int> Reasons()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        std::vector<int> Out;
        for (auto& E : Events)
            Out.push_back(E.Reason);
        return Out;
    }
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        std::vector<std::string> Out;
        for (auto& E : Events)
            if (E.Reason == 8)
                Out.push_back(E.Data);
        return Out;
    }
};

// Binding.user points at this object's own Rec, so an FClient must not be copied or moved. The
// destructor body runs before the members go, which keeps Rec alive for the callbacks that come
// during the uninit.
struct FClient {
    FRecorder Rec;
    rtc_user_binding Binding;
    rtc_context_with_flag* Ctx = nullptr;
    lws* Wsi = nullptr;

    explicit FClient(const char* Ca = "")
    {
        Binding.user = &Rec;
        Binding.callback = &FRecorder::Callback;
        Ctx = zarnu_rtc_init_context(Ca);
    }
    // Taking Url by value gives data() a writable buffer; that buffer lives only until Connect
    // returns.
    lws* Connect(std::string Url)
    {
        Wsi = zarnu_rtc_connect(Ctx, Url.data(), &Binding);
        return Wsi;
    }
    ~FClient()
    {
        if (Ctx)
            zarnu_rtc_uninit_context(Ctx);
    }
};

} // namespace

TEST(RtcWebsocket, SplitsUrls)
{
    struct FCase {
        const char* Url;
        bool Ok;
        const char* Host;
        int Port;
        const char* Path;
        bool Tls;
    };
    const std::string LongPath(400, 'p');
    const FCase Cases[] = {
        {"ws://example.org/janus", true, "example.org", 80, "/janus", false},
        {"wss://example.org/janus", true, "example.org", 443, "/janus", true},
        {"ws://example.org:8989/janus?appid=a", true, "example.org", 8989, "/janus?appid=a", false},
        {"ws://example.org", true, "example.org", 80, "/", false},
        {"http://h:81", true, "h", 81, "/", false},
        {"https://h", true, "h", 443, "/", true},
        {"foo://h/x", true, "h", 443, "/x", true},
        {"foo://h:9/x", true, "h", 9, "/x", true},
        {"ws://h:8188?appid=a&token=t", true, "h", 8188, "/?appid=a&token=t", false},
        {"ws://[::1]:8188/janus", true, "::1", 8188, "/janus", false},
        // The scheme is matched as written: capitals keep TLS.
        {"WS://h/x", true, "h", 443, "/x", true},
        {"Ws://h/x", true, "h", 443, "/x", true},
        {"HTTP://h:81/x", true, "h", 81, "/x", true},
        {"WSS://h/x", true, "h", 443, "/x", true},
        {"h/x", true, "h", 443, "/x", true},
        {"ws://h:65535/x", true, "h", 65535, "/x", false},
        {"ws://h:1/x", true, "h", 1, "/x", false},
        // Nothing that could not be connected to.
        {"ws://h:0/x", false, "", 0, "", false},
        {"ws://h:65536/x", false, "", 0, "", false},
        {"ws://h:70000/x", false, "", 0, "", false},
        {"ws://h:12a/x", false, "", 0, "", false},
        {"ws://h:-1/x", false, "", 0, "", false},
        {"ws://h:/x", false, "", 0, "", false},
        {"ws:///x", false, "", 0, "", false},
        {"ws://:8188/x", false, "", 0, "", false},
        {"ws://[]:8188/x", false, "", 0, "", false},
    };
    for (const FCase& C : Cases) {
        FRtcUrlParts P;
        ASSERT_EQ(rtc_split_url(C.Url, P), C.Ok) << C.Url;
        if (!C.Ok)
            continue;
        EXPECT_EQ(P.Host, C.Host) << C.Url;
        EXPECT_EQ(P.Port, C.Port) << C.Url;
        EXPECT_EQ(P.Path, C.Path) << C.Url;
        EXPECT_EQ(P.Tls, C.Tls) << C.Url;
    }
    // No cut of a long path: a long token must survive.
    FRtcUrlParts P;
    ASSERT_TRUE(rtc_split_url("ws://h/" + LongPath, P));
    EXPECT_EQ(P.Path, "/" + LongPath);
}

TEST(RtcWebsocket, ConnectsSendsReceivesAndSeesRemoteClose)
{
    FScriptedRoomServer Server;
    Server.SetSendAcks(false);
    ASSERT_TRUE(Server.Start());
    FClient C;
    ASSERT_NE(C.Ctx, nullptr);
    std::string LongQuery = "/janus?token=" + std::string(1000, 't');
    ASSERT_NE(C.Connect(Server.Url(LongQuery)), nullptr);
    ASSERT_TRUE(C.Rec.WaitFor(3));
    EXPECT_EQ(Server.LastRequestTarget(), LongQuery);

    // Frames of any size up to the limit leave whole; one above is refused.
    std::string Exact(RTC_MAX_PAYLOAD, 'x');
    Exact.front() = '"';
    Exact.back() = '"';
    EXPECT_EQ(zarnu_rtc_send_data(C.Wsi, "{\"janus\":\"keepalive\"}", 21), 0);
    EXPECT_EQ(zarnu_rtc_send_data(C.Wsi, Exact.data(), static_cast<int>(Exact.size())), 0);
    std::string Over(RTC_MAX_PAYLOAD + 1, 'y');
    EXPECT_EQ(zarnu_rtc_send_data(C.Wsi, Over.data(), static_cast<int>(Over.size())), -1);
    EXPECT_EQ(zarnu_rtc_send_data(C.Wsi, "x", -1), -1);
    EXPECT_EQ(zarnu_rtc_send_data(nullptr, "x", 1), -1);
    ASSERT_TRUE(Server.WaitUntil([&] { return Server.RawMessages().size() >= 2; }));
    auto Raw = Server.RawMessages();
    EXPECT_EQ(Raw[0], "{\"janus\":\"keepalive\"}");
    EXPECT_EQ(Raw[1], Exact);
    EXPECT_EQ(Raw.size(), 2u);

    // A message split over many frames arrives once, whole and terminated.
    std::string Big = "{\"janus\":\"event\",\"pad\":\"" + std::string(300000, 'z') + "\"}";
    ASSERT_TRUE(Server.SendText(Big, 1000));
    ASSERT_TRUE(Server.SendText("{\"janus\":\"ack\"}"));
    ASSERT_TRUE(C.Rec.WaitFor(8, 2));
    auto Rx = C.Rec.Received();
    ASSERT_EQ(Rx.size(), 2u);
    EXPECT_EQ(Rx[0], Big);
    EXPECT_EQ(Rx[1], "{\"janus\":\"ack\"}");
    EXPECT_TRUE(C.Rec.TerminatorSeen);

    // A remote close is reported as closed, then destroyed; the user
    // callback saw nothing but the open, the two messages and the end.
    Server.CloseClient();
    ASSERT_TRUE(C.Rec.WaitFor(30));
    EXPECT_EQ(C.Rec.Reasons(), (std::vector<int>{3, 8, 8, 4, 30}));
    EXPECT_EQ(zarnu_rtc_send_data(C.Wsi, "x", 1), -1);
}

TEST(RtcWebsocket, SendQueueIsBoundedAndKeepsOrder)
{
    FScriptedRoomServer Server;
    Server.SetSendAcks(false);
    ASSERT_TRUE(Server.Start());
    FClient C;
    ASSERT_NE(C.Connect(Server.Url()), nullptr);
    ASSERT_TRUE(C.Rec.WaitFor(3));
    Server.SetPaused(true);
    // A peer that reads nothing: the queue fills and then refuses.
    std::vector<int> Accepted;
    for (int I = 0; I < 200; ++I) {
        // The index has at most three digits, so a message is at most RTC_MAX_PAYLOAD - 5 bytes
        // and a refusal can't come from its size. The spaces let std::stoi read the index back.
        std::string Msg = std::to_string(I) + std::string(RTC_MAX_PAYLOAD - 8, ' ');
        if (zarnu_rtc_send_data(C.Wsi, Msg.data(), static_cast<int>(Msg.size())) == 0)
            Accepted.push_back(I);
    }
    // How many fit depends also on what the socket buffers take, so only a range is checked: at
    // least 16 accepted and at least one refused.
    EXPECT_LT(Accepted.size(), 200u);
    EXPECT_GE(Accepted.size(), 16u);
    Server.SetPaused(false);
    ASSERT_TRUE(Server.WaitUntil([&] { return Server.RawMessages().size() >= Accepted.size(); }, 20000));
    auto Raw = Server.RawMessages();
    ASSERT_EQ(Raw.size(), Accepted.size());
    // A send may succeed again after a refusal, so the accepted indexes can have gaps. The
    // comparison is with that list, not with 0, 1, 2.
    for (size_t I = 0; I < Raw.size(); ++I)
        EXPECT_EQ(std::stoi(Raw[I]), Accepted[I]);
}

TEST(RtcWebsocket, RefusedConnectionReportsErrorThenDestroyed)
{
    FRefusedPort Refused;
    FClient C;
    std::string Url = "ws://127.0.0.1:" + std::to_string(Refused.Port()) + "/janus";
    C.Connect(Url);
    ASSERT_TRUE(C.Rec.WaitFor(30));
    // No 4 here: a connection that never opened is reported as an error, not as closed.
    EXPECT_EQ(C.Rec.Reasons(), (std::vector<int>{1, 30}));
}

TEST(RtcWebsocket, UninitWhileOpenReportsCloseBeforeReturning)
{
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start());
    // Built by hand because this test calls the uninit itself and checks its result; FClient's
    // destructor would call it a second time. Rec has to outlive that call.
    FRecorder Rec;
    rtc_user_binding Binding{&Rec, &FRecorder::Callback};
    rtc_context_with_flag* Ctx = zarnu_rtc_init_context("");
    ASSERT_NE(Ctx, nullptr);
    std::string Url = Server.Url();
    lws* Wsi = zarnu_rtc_connect(Ctx, Url.data(), &Binding);
    ASSERT_NE(Wsi, nullptr);
    ASSERT_TRUE(Rec.WaitFor(3));
    // A second context can run while the first goes.
    FClient Second;
    ASSERT_NE(Second.Connect(Server.Url()), nullptr);
    // What was queued before the stop still leaves.
    Server.SetSendAcks(false);
    EXPECT_EQ(zarnu_rtc_send_data(Wsi, "{\"last\":1}", 10), 0);
    EXPECT_EQ(zarnu_rtc_uninit_context(Ctx), 0);
    EXPECT_TRUE(Server.WaitUntil([&] {
        auto Raw = Server.RawMessages();
        return std::find(Raw.begin(), Raw.end(), "{\"last\":1}") != Raw.end();
    }));
    // Read without waiting: once the uninit has returned, the destroy must already be recorded.
    auto Reasons = Rec.Reasons();
    ASSERT_FALSE(Reasons.empty());
    EXPECT_EQ(Reasons.back(), 30);
    EXPECT_TRUE(Second.Rec.WaitFor(3));
    EXPECT_EQ(zarnu_rtc_uninit_context(nullptr), -1);
}

TEST(RtcWebsocket, ForwardsOnlyTheConnectionReasons)
{
    FRecorder Rec;
    rtc_user_binding Binding{&Rec, &FRecorder::Callback};
    // Four bytes with a length of 3, so the recorder's look at Data[Len] would land on the
    // terminator.
    char Data[4] = "abc";
    // Without a connection nothing but the forwarding runs (a receive needs one).
    for (int Reason : {0, 2, 5, 8, 9, 10, 29, 31, 38, 71, 1000})
        EXPECT_EQ(rtc_protocol_callback(nullptr, Reason, &Binding, Data, 3), 0);
    // libwebsockets' own number for a client close is forwarded as closed.
    for (int Reason : {1, 3, 4, 75, 30})
        EXPECT_EQ(rtc_protocol_callback(nullptr, Reason, &Binding, Data, 3), 0);
    // Context-level reasons come without a binding and are only logged.
    EXPECT_EQ(rtc_protocol_callback(nullptr, 3, nullptr, Data, 3), 0);
    EXPECT_EQ(Rec.Reasons(), (std::vector<int>{1, 3, 4, 4, 30}));
    EXPECT_STREQ(rtc_reason_name(8), "LWS_CALLBACK_CLIENT_RECEIVE");
    EXPECT_STREQ(rtc_reason_name(37), "LWS_CALLBACK_OPENSSL_CONTEXT_REQUIRES_PRIVATE_KEY");
    EXPECT_STREQ(rtc_reason_name(1000), "LWS_CALLBACK_USER");
    EXPECT_EQ(rtc_reason_name(38), nullptr);
}

// The same filter on a live connection: libwebsockets raises many more
// reasons for it (each logged by name), and only the five reach the user.
TEST(RtcWebsocket, LiveConnectionForwardsOnlyTheConnectionReasons)
{
    FScriptedRoomServer Server;
    Server.SetSendAcks(false);
    ASSERT_TRUE(Server.Start());
    testing::internal::CaptureStderr();
    {
        FClient C;
        ASSERT_NE(C.Connect(Server.Url()), nullptr);
        EXPECT_TRUE(C.Rec.WaitFor(3));
        EXPECT_EQ(zarnu_rtc_send_data(C.Wsi, "{}", 2), 0);
        EXPECT_TRUE(Server.WaitUntil([&] { return Server.RawMessages().size() == 1; }));
        EXPECT_TRUE(Server.SendText("{\"janus\":\"ack\"}"));
        EXPECT_TRUE(C.Rec.WaitFor(8));
        Server.CloseClient();
        EXPECT_TRUE(C.Rec.WaitFor(30));
        EXPECT_EQ(C.Rec.Reasons(), (std::vector<int>{3, 8, 4, 30}));
    }
    const std::string Log = testing::internal::GetCapturedStderr();
    for (const char* Raised : {"LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER", "LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH",
                               "LWS_CALLBACK_CLIENT_WRITEABLE", "LWS_CALLBACK_WSI_CREATE"})
        EXPECT_NE(Log.find(std::string("velk: LWS_CALLBACK reson: ") + Raised + "."), std::string::npos) << Raised;
}

// A scheme in capitals keeps TLS: it opens against a TLS server on the URL's port.
TEST(RtcWebsocket, SchemeInCapitalsConnectsWithTls)
{
    FTempDir Dir;
    if (!roomtest::MakeTestCertificates(Dir.Path(), "127.0.0.1"))
        GTEST_SKIP() << "openssl command not available to make test certificates";
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start(Dir.Path() + "/server.pem", Dir.Path() + "/server.key"));
    const std::string Authority = "127.0.0.1:" + std::to_string(Server.Port());
    for (const char* Scheme : {"WS", "Ws", "HTTP", "WSS"}) {
        FClient C((Dir.Path() + "/ca.pem").c_str());
        ASSERT_NE(C.Connect(std::string(Scheme) + "://" + Authority + "/janus"), nullptr) << Scheme;
        EXPECT_TRUE(C.Rec.WaitFor(3)) << Scheme;
    }
}

TEST(RtcWebsocket, TlsChecksChainAndHostName)
{
    FTempDir Dir;
    FTempDir OtherDir;
    if (!roomtest::MakeTestCertificates(Dir.Path(), "127.0.0.1") ||
        !roomtest::MakeTestCertificates(OtherDir.Path(), "other.invalid"))
        GTEST_SKIP() << "openssl command not available to make test certificates";
    FScriptedRoomServer Good;
    ASSERT_TRUE(Good.Start(Dir.Path() + "/server.pem", Dir.Path() + "/server.key"));
    FScriptedRoomServer Misnamed;
    ASSERT_TRUE(Misnamed.Start(OtherDir.Path() + "/server.pem", OtherDir.Path() + "/server.key"));
    struct FCase {
        std::string Ca;
        std::string Url;
        bool Opens;
    };
    // The last row speaks plain ws to the TLS port, which must not open either.
    const FCase Cases[] = {
        {Dir.Path() + "/ca.pem", Good.Url(), true},
        {OtherDir.Path() + "/ca.pem", Good.Url(), false},     // does not chain to the CA file
        {OtherDir.Path() + "/ca.pem", Misnamed.Url(), false}, // chains, but names another host
        {Dir.Path() + "/ca.pem", "ws://127.0.0.1:" + std::to_string(Good.Port()) + "/janus", false},
    };
    for (const FCase& Case : Cases) {
        // The CA file is given when the context is made, so each case needs a new client.
        FClient C(Case.Ca.c_str());
        ASSERT_NE(C.Ctx, nullptr);
        ASSERT_NE(C.Connect(Case.Url), nullptr) << Case.Url;
        if (Case.Opens) {
            EXPECT_TRUE(C.Rec.WaitFor(3)) << Case.Url;
            continue;
        }
        EXPECT_TRUE(C.Rec.WaitFor(30, 1, 8000)) << Case.Url;
        auto R = C.Rec.Reasons();
        EXPECT_EQ(std::count(R.begin(), R.end(), 3), 0) << Case.Url;
        // Only the wss cases must begin with the connection error; for plain ws on the TLS port it
        // is enough that reason 3 never came.
        if (Case.Url.rfind("wss", 0) == 0) {
            EXPECT_EQ(R.front(), 1) << Case.Url;
        }
    }
}

// A user callback that holds the service thread cannot hold a caller of
// zarnu_rtc_uninit_context past its bound; the context still ends, and its
// binding is called no more, once the callback returns.
TEST(RtcWebsocket, UninitWaitIsBounded)
{
    FScriptedRoomServer Server;
    Server.SetSendAcks(false);
    ASSERT_TRUE(Server.Start());
    struct FHolder {
        FRecorder Rec;
        std::mutex Mtx;
        std::condition_variable Cv;
        bool Held = false;
        bool Released = false;
        static int Callback(lws* Wsi, int Reason, void* User, void* Data, size_t Len)
        {
            auto* Self = static_cast<FHolder*>(User);
            FRecorder::Callback(Wsi, Reason, &Self->Rec, Data, Len);
            if (Reason != 8)
                return 0;
            std::unique_lock<std::mutex> Lock(Self->Mtx);
            Self->Held = true;
            Self->Cv.notify_all();
            // At most 20 s: an uninit that waited for it shows as a slow one.
            Self->Cv.wait_for(Lock, std::chrono::seconds(20), [&] { return Self->Released; });
            return 0;
        }
        void Release()
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            Released = true;
            Cv.notify_all();
        }
    } Holder;
    rtc_user_binding Binding{&Holder, &FHolder::Callback};
    const int ContextsBefore = rtc_live_contexts();
    // However the test leaves, the service thread may be held in Holder or
    // still call the binding: it must be done with both before they go.
    struct FEndFirst {
        FHolder& Holder;
        const int ContextsBefore;
        rtc_context_with_flag* Unended = nullptr;
        ~FEndFirst()
        {
            Holder.Release();
            if (Unended)
                rtc_end_context(Unended, nullptr);
            EXPECT_TRUE(WaitUntil([&] { return rtc_live_contexts() == ContextsBefore; }, std::chrono::seconds(10)));
        }
    } EndFirst{Holder, ContextsBefore};
    rtc_context_with_flag* Ctx = zarnu_rtc_init_context("");
    ASSERT_NE(Ctx, nullptr);
    EndFirst.Unended = Ctx;
    std::string Url = Server.Url();
    ASSERT_NE(zarnu_rtc_connect(Ctx, Url.data(), &Binding), nullptr);
    ASSERT_TRUE(Holder.Rec.WaitFor(3));
    ASSERT_TRUE(Server.SendText("{\"janus\":\"ack\"}"));
    {
        std::unique_lock<std::mutex> Lock(Holder.Mtx);
        ASSERT_TRUE(Holder.Cv.wait_for(Lock, std::chrono::seconds(5), [&] { return Holder.Held; }));
    }
    rtc_set_uninit_bound_ms(150);
    testing::internal::CaptureStderr();
    const auto Start = std::chrono::steady_clock::now();
    EndFirst.Unended = nullptr;
    EXPECT_EQ(zarnu_rtc_uninit_context(Ctx), 0);
    const auto Took = std::chrono::steady_clock::now() - Start;
    const std::string Log = testing::internal::GetCapturedStderr();
    rtc_set_uninit_bound_ms(2000);
    // Between the bound set here and both faults: the 2 s default, and the
    // 20 s hold.
    EXPECT_GE(Took, std::chrono::milliseconds(150));
    EXPECT_LT(Took, std::chrono::seconds(1));
    EXPECT_NE(Log.find("still ending after 150 ms"), std::string::npos) << Log;
    Holder.Release();
    // The close reports come after the release, and the service thread
    // finishes on its own, calling the binding no more.
    ASSERT_TRUE(Holder.Rec.WaitFor(30));
    EXPECT_TRUE(Server.WaitUntil([&] { return rtc_live_contexts() == ContextsBefore; }));
    EXPECT_EQ(Holder.Rec.Reasons().back(), 30);
}
