// Logs into a room and publishes JPEG images as H.264 video.
//
//   publish_jpeg ROOM_SERVER_URL ROOM USER_ID IMAGE.jpg [IMAGE.jpg ...]
//
// Each image is sent ten times a second, in turn, for SECONDS seconds
// (environment variable, default 10). The library decodes the JPEGs and
// encodes them to H.264; nothing but the SDK headers is needed to build:
//
//   c++ -std=c++11 publish_jpeg.cpp $(pkg-config --cflags --libs zarnurtc)
#include <RtcRoomClient.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Room events arrive on the library's threads.
class RoomListener : public IRtcMessageListener {
public:
    void onRtcMessage(RtcMessage* message) override
    {
        std::printf("room event %d value %lld %s\n", message->msgType, static_cast<long long>(message->msgValue),
                    message->msgText ? message->msgText : "");
        ++events;
    }
    std::atomic<int> events{0};
};

bool readFile(const char* path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !out.empty();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s ROOM_SERVER_URL ROOM USER_ID IMAGE.jpg [IMAGE.jpg ...]\n", argv[0]);
        return 2;
    }
    std::vector<std::string> images;
    for (int i = 4; i < argc; ++i) {
        std::string bytes;
        if (!readFile(argv[i], bytes)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        images.push_back(bytes);
    }
    const char* secondsText = std::getenv("SECONDS");
    const int seconds = secondsText ? std::atoi(secondsText) : 10;

    zarnurtc::RtcRoomClient* client = zarnurtc::createZarnuRtcRoomClient();
    RoomListener listener;
    client->registerRtcMessageListener(&listener);
    client->setMediaServerURL(argv[1]);

    // Publish video only; the JPEGs carry their own size.
    RtcParameterSettings settings;
    settings.hasAudio = false;
    settings.isListener = false;
    settings.videoBitrate = 1000;
    client->setParamSettings(&settings, RtcParameterSettings::RTC_PARAM_ALL);

    client->loginRoom(argv[2], argv[3], "jpeg publisher", "");
    // Images sent before the room is joined and the stream is set up are
    // dropped, so there is no need to wait for an event first.
    const auto period = std::chrono::milliseconds(100);
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < seconds * 10; ++frame) {
        const std::string& jpeg = images[frame % images.size()];
        client->sendImage(jpeg.data(), static_cast<int>(jpeg.size()));
        next += period;
        std::this_thread::sleep_until(next);
    }
    client->logoutRoom();
    client->Destory();
    std::printf("%d room events\n", listener.events.load());
    return 0;
}
