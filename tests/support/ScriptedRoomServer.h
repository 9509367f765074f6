#pragma once

// An in-process websocket server on 127.0.0.1 that plays the room service.
// It answers each request by its kind (the "janus" value, or "message:" and
// the body's "request" for plugin messages), records what it received,
// injects messages, and can withhold the upgrade or the acknowledgements,
// fragment what it sends and close. Optional TLS from a certificate and key.
//
// Default answers (a responder set for a kind replaces them):
//   create           success, data.id = SessionId (+ "standalone" when set)
//   attach           success, data.id = next handle id (from FirstHandleId up,
//                    again for each connection with HandleIdsPerConnection)
//   message:create   success, sender = handle, plugindata.data.room = RoomId
//   message:join     ack; for ptype "publisher" also a "joined" event
//   anything else    ack
// Acks are sent only while acks are enabled.

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace roomtest {

class FScriptedRoomServer {
public:
    using FReplies = std::vector<Json::Value>;
    using FResponder = std::function<FReplies(const Json::Value& Request)>;

    FScriptedRoomServer();
    ~FScriptedRoomServer();
    FScriptedRoomServer(const FScriptedRoomServer&) = delete;
    FScriptedRoomServer& operator=(const FScriptedRoomServer&) = delete;

    // Listens on 127.0.0.1 at an ephemeral port; TLS when both files are given.
    bool Start(const std::string& CertFile = "", const std::string& KeyFile = "");
    void Stop();
    uint16_t Port() const { return ListenPort; }
    // "ws://127.0.0.1:<port><Path>" (or wss with TLS).
    std::string Url(const std::string& Path = "/janus") const;

    // Behaviour.
    void SetWithholdUpgrade(bool Withhold) { bWithholdUpgrade = Withhold; }
    void SetSendAcks(bool Send) { bSendAcks = Send; }
    // While paused the server reads nothing from its clients (their sends back up).
    void SetPaused(bool Paused) { bPaused = Paused; }
    void SetResponder(const std::string& Kind, FResponder Responder);
    std::atomic<uint64_t> SessionId{5550001};
    std::atomic<uint64_t> RoomId{4321};
    std::atomic<uint64_t> FirstHandleId{7001};
    std::atomic<bool> Standalone{false};
    // Every connection's handle ids start again at FirstHandleId.
    std::atomic<bool> HandleIdsPerConnection{false};

    // What arrived (in order, over all connections).
    std::vector<std::string> RawMessages() const;
    std::vector<Json::Value> Requests() const;
    // Requests of one kind (see above).
    std::vector<Json::Value> RequestsOfKind(const std::string& Kind) const;
    static std::string KindOf(const Json::Value& Request);
    std::string LastRequestTarget() const; // HTTP target of the last upgrade request
    int UpgradedConnections() const;
    int AcceptedConnections() const;
    int ClientsGone() const; // connections that ended
    void ClearRecords();

    // Waits until Pred holds (checked on every change and every 20 ms).
    bool WaitUntil(const std::function<bool()>& Pred, int TimeoutMs = 5000) const;
    bool WaitForKind(const std::string& Kind, size_t Count = 1, int TimeoutMs = 5000) const;

    // Sends to the most recent upgraded client; FragmentSize > 0 splits the
    // message into frames of that size.
    bool SendJson(const Json::Value& Msg, size_t FragmentSize = 0);
    bool SendText(const std::string& Text, size_t FragmentSize = 0);
    // Sends a close frame and closes the most recent client's socket.
    void CloseClient();

    // Helpers for scripted replies.
    // A reply of this "janus" kind to Request's transaction (and session).
    static Json::Value Reply(const Json::Value& Request, const char* Kind);
    static Json::Value Success(const Json::Value& Request);
    static Json::Value Ack(const Json::Value& Request);
    // A videoroom event from Request's handle; the caller fills plugindata.data.
    static Json::Value PluginEvent(const Json::Value& Request);
    static std::string Compact(const Json::Value& V);

private:
    struct FClient;
    void AcceptLoop();
    void ServeClient(std::shared_ptr<FClient> Client);
    void HandleMessage(const std::shared_ptr<FClient>& Client, const std::string& Text);
    FReplies DefaultReplies(const Json::Value& Request);
    bool SendFrame(const std::shared_ptr<FClient>& Client, int Opcode, const std::string& Payload, bool Fin = true);
    void Notify();

    int ListenFd = -1;
    uint16_t ListenPort = 0;
    void* SslCtx = nullptr;
    std::atomic<bool> bStopping{false};
    std::atomic<bool> bWithholdUpgrade{false};
    std::atomic<bool> bSendAcks{true};
    std::atomic<bool> bPaused{false};
    std::thread Acceptor;

    mutable std::mutex Mtx;
    mutable std::condition_variable Cv;
    bool bAcceptorRunning = false;  // under Mtx
    std::vector<std::thread> ClientThreads;
    std::vector<std::shared_ptr<FClient>> Clients;
    std::shared_ptr<FClient> Current;
    std::vector<std::pair<std::string, FResponder>> Responders;
    std::vector<std::string> Raw;
    std::vector<Json::Value> Parsed;
    std::string LastTarget;
    int Upgraded = 0;
    int Accepted = 0;
    int Gone = 0;
    uint64_t NextHandle = 0;
};

// Writes a CA and a server certificate whose only name is Host (an IP
// address or a DNS name) into Dir: ca.pem, server.pem, server.key. False
// when the openssl command fails.
bool MakeTestCertificates(const std::string& Dir, const std::string& Host);

} // namespace roomtest
