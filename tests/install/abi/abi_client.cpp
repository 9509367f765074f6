// Drives the installed SDK the way a foreign program does: it loads the
// library at run time, finds the factory by its exported name and uses the
// client only through RtcRoomClient*. Built against the public headers alone.
//
// Usage: abi_client LIBRARY ROOM_SERVER_URL
#include <RtcRoomClient.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

class Listener : public IRtcMessageListener {
public:
    void onRtcMessage(RtcMessage* message) override
    {
        if (message)
            ++count;
    }
    int count = 0;
};

template <typename T>
T find(void* library, const char* name)
{
    void* symbol = dlsym(library, name);
    if (!symbol)
        std::printf("FAILED: symbol %s: %s\n", name, dlerror());
    T function;
    std::memcpy(&function, &symbol, sizeof(function));
    return function;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: abi_client LIBRARY ROOM_SERVER_URL\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("FAILED: dlopen: %s\n", dlerror());
        return 1;
    }
    typedef zarnurtc::RtcRoomClient* (*CreateFn)();
    typedef const char* (*VersionFn)();
    typedef void (*LogFn)(bool);
    // The C++ factory and log switch by their mangled names, the C ones plain.
    CreateFn create = find<CreateFn>(library, "_ZN8zarnurtc24createZarnuRtcRoomClientEv");
    LogFn enableLog = find<LogFn>(library, "_ZN8zarnurtc17enableZarnuRtcLogEb");
    VersionFn version = find<VersionFn>(library, "getZarnuRtcSdkVersion");
    VersionFn author = find<VersionFn>(library, "author");
    if (!create || !enableLog || !version || !author)
        return 1;

    check(std::strcmp(version(), "0.2.1") == 0, "version text");
    check(author() != 0, "author text");
    enableLog(false);

    zarnurtc::RtcRoomClient* client = create();
    check(client != 0, "client created");
    if (!client)
        return 1;

    // Fixed results through the virtual slots.
    check(client->getConnectionStats(RTC_CONNECTION_PUBLISHER) == 400, "getConnectionStats");
    check(client->setLiveStreamingURL("rtmp://127.0.0.1/x") == 0, "setLiveStreamingURL");
    check(client->setLiveStreamingMix(true) == 0, "setLiveStreamingMix");
    int count = 7;
    client->getRoomStates(0, count);
    check(count == 7, "getRoomStates leaves the count");

    RtcParameterSettings settings;
    settings.hasData = true;
    settings.videoBitrate = 900;
    client->setParamSettings(&settings, RtcParameterSettings::RTC_PARAM_ALL);
    client->setParamSettings(0, RtcParameterSettings::RTC_PARAM_ALL);

    Listener listener;
    client->registerRtcMessageListener(&listener);
    client->registerAudioFrameObserver(0, 0);
    client->registerVideoFrameObserver(0, 0);
    client->registerDataFrameObserver(0, 0);
    client->setAppID("abi");
    client->setMediaServerURL(argv[2]);
    client->setFeedId("0");

    // Two sessions, then one that is destroyed while it starts.
    for (int round = 0; round < 2; ++round) {
        check(client->loginRoom("abi-room", "4242", "abi", "token") == 1, "loginRoom");
        client->sendAudio(0, 0);
        client->sendData("x", 1);
        client->sendMessageToUser("hello", "1");
        check(client->logoutRoom() == 1, "logoutRoom");
    }
    check(client->loginRoom("abi-room", "4242", "abi", "token") == 1, "last loginRoom");
    client->Destory();

    if (failures == 0)
        std::printf("abi client OK %s\n", version());
    // The library stays loaded: engine threads may still be winding down.
    return failures == 0 ? 0 : 1;
}
