#pragma once

#include <string>

#include "CmdLine.h"

// Client of the DHA agent. A stub: no I/O, fixed results, so a real agent can
// later sit behind the same operations.
class ZARNU_API VELKDHAClient {
public:
    VELKDHAClient(const std::string& Address, const std::string& RoomName);
    ~VELKDHAClient();

    static VELKDHAClient* getNewVELKDHAClient(const std::string& Address, const std::string& RoomName);
    // There is no process-wide client.
    static VELKDHAClient* getGlobalVELKDHAClient();
    // Frees Client; a null client is harmless.
    static void Detete(VELKDHAClient* Client);

    std::string send_audio(const std::string& Data);
    std::string send_image(const std::string& Data);
    std::string send_data(const std::string& Data);
    void Detete();

private:
    std::string Name;
};

class ZARNU_API IVELKASObserver {
public:
    virtual ~IVELKASObserver() = default;
    virtual void OnVELKASClientConnected() = 0;
    virtual void OnVELKASClientDisconnected() = 0;
    virtual void OnVELKASPacket(int Type, const void* Data, unsigned long Size) = 0;
};

// Server of the AS agent. A stub: never calls its observer.
class ZARNU_API VELKASServer {
public:
    VELKASServer(const std::string& Address, IVELKASObserver& Observer);

    static VELKASServer* NewVELKASServer(const std::string& Address, IVELKASObserver& Observer);
    // Frees Server; a null server is harmless.
    static void Detete(VELKASServer* Server);

    void Start();
    void Stop();
    void Detete();
};
