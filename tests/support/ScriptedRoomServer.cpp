/*
 * Plays a Janus videoroom service over WebSocket, plain or TLS, for a client under test. The
 * acceptor thread gives each connection a thread in ServeClient, which does the upgrade, cuts the
 * bytes into frames and passes whole messages to HandleMessage; that records them and sends the
 * replies of a responder or of DefaultReplies. Tests can also send frames unasked to the client
 * upgraded last, and wait on the records. Mtx guards lists and counters, IoMtx one client's
 * socket; where both are held, IoMtx is taken first. A stopped server cannot be started again, as
 * bStopping stays set.
 */
#include "ScriptedRoomServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "RefusedPort.h"

namespace roomtest {

// One connection, shared by the server's list, its own thread and Current. The descriptor is
// closed in Stop after the threads are joined, not when the client leaves, so its number cannot
// pass to a new connection while a sender still holds this object.
struct FScriptedRoomServer::FClient {
    int Fd = -1;
    // Stays null on a plain connection, which is how the read and write paths tell the two apart.
    SSL* Ssl = nullptr;
    std::mutex IoMtx; // reads and writes of one client, TLS needs both serialised
    // Whoever turns this to true first does the shutdown, so it happens once.
    std::atomic<bool> Closed{false};
};

namespace {

std::string Base64(const unsigned char* Data, size_t Len)
{
    static const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string Out;
    // Three bytes become four characters, with = for missing input. The single byte 0x4D gives V =
    // 0x4D0000, so the indices are 19 and 16 and the result is TQ==. A 20-byte SHA-1 digest gives
    // 28 characters, the last one =.
    for (size_t I = 0; I < Len; I += 3) {
        uint32_t V = Data[I] << 16;
        if (I + 1 < Len)
            V |= Data[I + 1] << 8;
        if (I + 2 < Len)
            V |= Data[I + 2];
        Out += Alphabet[(V >> 18) & 63];
        Out += Alphabet[(V >> 12) & 63];
        Out += I + 1 < Len ? Alphabet[(V >> 6) & 63] : '=';
        Out += I + 2 < Len ? Alphabet[V & 63] : '=';
    }
    return Out;
}

std::string AcceptKey(const std::string& Key)
{
    // The client computes the same hash from the key it sent and compares, so the constant has to
    // stay as the WebSocket standard gives it.
    std::string In = Key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char Digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(In.data()), In.size(), Digest);
    return Base64(Digest, sizeof(Digest));
}

std::string HeaderValue(const std::string& Request, const std::string& Name)
{
    // Name must be given in lower case, as it is looked up in a lowered copy. The value is cut
    // from the original at the same position, because the WebSocket key is case-sensitive. The
    // leading line break in the needle keeps it from matching inside another header's value.
    std::string Lower = Request;
    for (char& C : Lower)
        C = static_cast<char>(tolower(static_cast<unsigned char>(C)));
    std::string Needle = "\r\n" + Name + ":";
    size_t Pos = Lower.find(Needle);
    if (Pos == std::string::npos)
        return "";
    size_t Start = Pos + Needle.size();
    size_t End = Request.find("\r\n", Start);
    std::string V = Request.substr(Start, End - Start);
    while (!V.empty() && V.front() == ' ')
        V.erase(V.begin());
    while (!V.empty() && (V.back() == ' ' || V.back() == '\r'))
        V.pop_back();
    return V;
}

} // namespace

FScriptedRoomServer::FScriptedRoomServer() = default;

FScriptedRoomServer::~FScriptedRoomServer()
{
    Stop();
}

bool FScriptedRoomServer::Start(const std::string& CertFile, const std::string& KeyFile)
{
    // An empty CertFile means plain ws. A context stored in SslCtx is freed by Stop, also when
    // binding or listening fails further down.
    if (!CertFile.empty()) {
        SSL_CTX* Ctx = SSL_CTX_new(TLS_server_method());
        if (!Ctx || SSL_CTX_use_certificate_chain_file(Ctx, CertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(Ctx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (Ctx)
                SSL_CTX_free(Ctx);
            return false;
        }
        SslCtx = Ctx;
    }
    try {
        ListenFd = BindLoopback(ListenPort);
    } catch (const std::exception&) {
        return false;
    }
    if (listen(ListenFd, 16) != 0)
        return false;
    NextHandle = FirstHandleId;
    Acceptor = std::thread([this] { AcceptLoop(); });
    // Return only once the acceptor runs: a test that forks its process must
    // not catch the thread mid-start, holding allocator locks the child would
    // inherit locked.
    std::unique_lock<std::mutex> Lock(Mtx);
    Cv.wait(Lock, [this] { return bAcceptorRunning; });
    return true;
}

void FScriptedRoomServer::Stop()
{
    if (bStopping.exchange(true))
        return;
    if (ListenFd >= 0)
        shutdown(ListenFd, SHUT_RDWR);
    // The acceptor has to end first: while it runs, it could add a client thread after the list
    // has been swapped out.
    if (Acceptor.joinable())
        Acceptor.join();
    std::vector<std::thread> Threads;
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        for (auto& C : Clients)
            if (!C->Closed.exchange(true))
                shutdown(C->Fd, SHUT_RDWR);
        // Moved out so that the joins run without Mtx, which each client thread takes in Finish on
        // its way out.
        Threads.swap(ClientThreads);
    }
    for (auto& T : Threads)
        T.join();
    for (auto& C : Clients) {
        if (C->Ssl)
            SSL_free(C->Ssl);
        close(C->Fd);
    }
    Clients.clear();
    Current.reset();
    if (ListenFd >= 0)
        close(ListenFd);
    ListenFd = -1;
    if (SslCtx)
        SSL_CTX_free(static_cast<SSL_CTX*>(SslCtx));
    SslCtx = nullptr;
}

std::string FScriptedRoomServer::Url(const std::string& Path) const
{
    return std::string(SslCtx ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(ListenPort) + Path;
}

void FScriptedRoomServer::SetResponder(const std::string& Kind, FResponder Responder)
{
    std::lock_guard<std::mutex> Lock(Mtx);
    // One responder per kind: a second call for the same kind replaces the first.
    for (auto& R : Responders)
        if (R.first == Kind) {
            R.second = std::move(Responder);
            return;
        }
    Responders.emplace_back(Kind, std::move(Responder));
}

void FScriptedRoomServer::AcceptLoop()
{
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        bAcceptorRunning = true;
    }
    Cv.notify_all();
    while (!bStopping) {
        pollfd P{ListenFd, POLLIN, 0};
        // The limit of 50 ms lets the loop see bStopping even when nobody connects.
        if (poll(&P, 1, 50) <= 0)
            continue;
        int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0)
            continue;
        int One = 1;
        // Small frames leave at once instead of waiting to be merged with later ones.
        setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
        auto Client = std::make_shared<FClient>();
        Client->Fd = Fd;
        std::lock_guard<std::mutex> Lock(Mtx);
        ++Accepted;
        Clients.push_back(Client);
        ClientThreads.emplace_back([this, Client] { ServeClient(Client); });
        Cv.notify_all();
    }
}

void FScriptedRoomServer::Notify()
{
    std::lock_guard<std::mutex> Lock(Mtx);
    Cv.notify_all();
}

// Reads what is there (up to Max bytes) within 50 ms; 0 on time-out, -1 when the connection ended.
static int ReadSome(FScriptedRoomServer* Self, int Fd, SSL* Ssl, std::mutex& IoMtx, char* Buf, int Max)
{
    (void)Self;
    {
        std::lock_guard<std::mutex> Lock(IoMtx);
        // Bytes that OpenSSL has already decrypted no longer show in poll on the socket, so they
        // are fetched before waiting. Otherwise the rest of a large record could lie there until
        // the client sends again.
        if (Ssl && SSL_pending(Ssl) > 0) {
            int N = SSL_read(Ssl, Buf, Max);
            return N > 0 ? N : -1;
        }
    }
    pollfd P{Fd, POLLIN, 0};
    // IoMtx is free during this wait, so that other threads can send to the client meanwhile.
    int R = poll(&P, 1, 50);
    if (R < 0)
        return -1;
    if (R == 0)
        return 0;
    std::lock_guard<std::mutex> Lock(IoMtx);
    if (Ssl) {
        int N = SSL_read(Ssl, Buf, Max);
        if (N > 0)
            return N;
        // An incomplete TLS record leaves the socket readable but yields no data; that counts as
        // nothing read yet, not as the end.
        int E = SSL_get_error(Ssl, N);
        return (E == SSL_ERROR_WANT_READ || E == SSL_ERROR_WANT_WRITE) ? 0 : -1;
    }
    ssize_t N = recv(Fd, Buf, static_cast<size_t>(Max), MSG_DONTWAIT);
    if (N > 0)
        return static_cast<int>(N);
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return -1;
}

void FScriptedRoomServer::ServeClient(std::shared_ptr<FClient> Client)
{
    // Called once on each way out of this method. It leaves the descriptor open for Stop to close,
    // and counts the client in Gone under Mtx, so it must not be called with that lock held.
    auto Finish = [&] {
        if (!Client->Closed.exchange(true))
            shutdown(Client->Fd, SHUT_RDWR);
        std::lock_guard<std::mutex> Lock(Mtx);
        ++Gone;
        Cv.notify_all();
    };
    if (SslCtx) {
        // The handshake runs on a blocking socket; the receive time-out of 5 s keeps a silent
        // client from holding this thread in it.
        timeval Tv{5, 0};
        setsockopt(Client->Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof(Tv));
        Client->Ssl = SSL_new(static_cast<SSL_CTX*>(SslCtx));
        SSL_set_fd(Client->Ssl, Client->Fd);
        if (SSL_accept(Client->Ssl) != 1) {
            Finish();
            return;
        }
        // From here on SSL_read and SSL_write must return instead of blocking, since they run with
        // IoMtx held and would keep the other side of the traffic waiting.
        fcntl(Client->Fd, F_SETFL, fcntl(Client->Fd, F_GETFL) | O_NONBLOCK);
    }

    std::string In;
    char Buf[65536];
    // Upgrade request.
    while (In.find("\r\n\r\n") == std::string::npos) {
        if (bStopping || Client->Closed) {
            Finish();
            return;
        }
        int N = ReadSome(this, Client->Fd, Client->Ssl, Client->IoMtx, Buf, sizeof(Buf));
        if (N < 0) {
            Finish();
            return;
        }
        In.append(Buf, static_cast<size_t>(N));
    }
    size_t HeadEnd = In.find("\r\n\r\n") + 4;
    std::string Head = In.substr(0, HeadEnd);
    // What follows the head stays in In, as frames may arrive in the same read.
    In.erase(0, HeadEnd);
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        // The target lies between the first two spaces: in GET /janus HTTP/1.1 they are at 3 and
        // 10, so 6 characters from position 4 on are taken.
        size_t Sp1 = Head.find(' ');
        size_t Sp2 = Head.find(' ', Sp1 + 1);
        LastTarget = Head.substr(Sp1 + 1, Sp2 - Sp1 - 1);
        Cv.notify_all();
    }
    if (bWithholdUpgrade) {
        // Hold the connection open and never answer.
        while (!bStopping && !Client->Closed) {
            if (ReadSome(this, Client->Fd, Client->Ssl, Client->IoMtx, Buf, sizeof(Buf)) < 0)
                break;
        }
        Finish();
        return;
    }
    std::string Reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        AcceptKey(HeaderValue(Head, "sec-websocket-key")) + "\r\n";
    // A subprotocol is named only if the client offered one, as a WebSocket client has to reject
    // one it did not ask for.
    if (!HeaderValue(Head, "sec-websocket-protocol").empty())
        Reply += "Sec-WebSocket-Protocol: janus-protocol\r\n";
    Reply += "\r\n";
    {
        // The client counts as upgraded before the reply leaves: a test that
        // saw its client open may send to it at once. Its frames wait for
        // IoMtx and so follow the reply.
        std::lock_guard<std::mutex> IoLock(Client->IoMtx);
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            ++Upgraded;
            // SendText and CloseClient go to this client until another one upgrades. It stays set
            // after the client has left; SendFrame then returns false because of Closed.
            Current = Client;
            // Like a restarted room service: the next session's handles get the same ids.
            if (HandleIdsPerConnection)
                NextHandle = FirstHandleId;
            Cv.notify_all();
        }
        size_t Off = 0;
        while (Off < Reply.size()) {
            int N = Client->Ssl ? SSL_write(Client->Ssl, Reply.data() + Off, static_cast<int>(Reply.size() - Off))
                                : static_cast<int>(send(Client->Fd, Reply.data() + Off, Reply.size() - Off, MSG_NOSIGNAL));
            if (N <= 0)
                break;
            Off += static_cast<size_t>(N);
        }
    }

    std::string Message;
    for (;;) {
        // Parse whole frames from In.
        while (In.size() >= 2) {
            // Points into In, so it is valid only until the erase below; the payload is copied and
            // unmasked before that.
            auto B = reinterpret_cast<const unsigned char*>(In.data());
            bool Fin = B[0] & 0x80;
            int Opcode = B[0] & 0x0f;
            bool Masked = B[1] & 0x80;
            // Lengths up to 125 stand in these 7 bits. 126 means that two more bytes hold the
            // length, high byte first, and 127 that eight do: 126, 0x01, 0x00 is a length of 256,
            // with the mask or the payload starting at byte 4.
            uint64_t Len = B[1] & 0x7f;
            size_t Pos = 2;
            if (Len == 126) {
                if (In.size() < 4)
                    break;
                Len = (uint64_t(B[2]) << 8) | B[3];
                Pos = 4;
            } else if (Len == 127) {
                if (In.size() < 10)
                    break;
                Len = 0;
                for (int I = 0; I < 8; ++I)
                    Len = (Len << 8) | B[2 + I];
                Pos = 10;
            }
            size_t MaskPos = Pos;
            if (Masked)
                Pos += 4;
            // Nothing has been removed from In yet, so an incomplete frame is parsed again from
            // its start after the next read.
            if (In.size() < Pos + Len)
                break;
            std::string Payload = In.substr(Pos, Len);
            // The client's four mask bytes repeat over the payload: byte 5 is combined with mask
            // byte 1.
            if (Masked)
                for (size_t I = 0; I < Payload.size(); ++I)
                    Payload[I] = static_cast<char>(Payload[I] ^ B[MaskPos + (I % 4)]);
            In.erase(0, Pos + Len);
            if (Opcode == 8) {
                // Answers the close with the client's own status code, the first two payload
                // bytes. An empty payload gives an empty answer.
                SendFrame(Client, 8, Payload.substr(0, 2));
                Finish();
                return;
            }
            if (Opcode == 9) {
                // A ping is answered with a pong of the same payload. It may come between the
                // fragments of a message, so Message is left as it is.
                SendFrame(Client, 10, Payload);
                continue;
            }
            if (Opcode == 1 || Opcode == 2 || Opcode == 0) {
                // Opcode 0 continues a message begun by an earlier frame, so payloads gather here
                // until a frame with Fin completes it.
                Message += Payload;
                if (Fin) {
                    HandleMessage(Client, Message);
                    Message.clear();
                }
            }
        }
        if (bStopping || Client->Closed) {
            Finish();
            return;
        }
        // While paused, nothing is read and new bytes pile up in the socket. The stop check stands
        // before this, so a paused client can still be ended.
        if (bPaused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int N = ReadSome(this, Client->Fd, Client->Ssl, Client->IoMtx, Buf, sizeof(Buf));
        if (N < 0) {
            Finish();
            return;
        }
        In.append(Buf, static_cast<size_t>(N));
    }
}

std::string FScriptedRoomServer::KindOf(const Json::Value& Request)
{
    if (!Request.isObject() || !Request["janus"].isString())
        return "";
    // The kind is the key for responders and for RequestsOfKind. A message whose body requests
    // join becomes message:join, other requests keep the bare janus value, and anything without
    // one gives an empty kind.
    std::string Kind = Request["janus"].asString();
    if (Kind == "message" && Request["body"].isObject() && Request["body"]["request"].isString())
        Kind += ":" + Request["body"]["request"].asString();
    return Kind;
}

void FScriptedRoomServer::HandleMessage(const std::shared_ptr<FClient>& Client, const std::string& Text)
{
    Json::Value Request;
    Json::CharReaderBuilder B;
    std::string Errors;
    std::unique_ptr<Json::CharReader> Reader(B.newCharReader());
    bool Ok = Reader->parse(Text.data(), Text.data() + Text.size(), &Request, &Errors);
    FResponder Responder;
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Raw.push_back(Text);
        // Text that does not parse adds a null value, so that Raw and Parsed keep the same
        // indices.
        Parsed.push_back(Ok ? Request : Json::Value());
        std::string Kind = Ok ? KindOf(Request) : "";
        for (auto& R : Responders)
            if (R.first == Kind)
                Responder = R.second;
        Cv.notify_all();
    }
    if (!Ok || !Request.isObject())
        return;
    // Runs without Mtx: DefaultReplies locks it for an attach, and a responder may call server
    // methods that lock it.
    FReplies Replies = Responder ? Responder(Request) : DefaultReplies(Request);
    for (const Json::Value& R : Replies) {
        // The switch for acks also covers those that a responder returns.
        if (R.isObject() && R["janus"].isString() && R["janus"].asString() == "ack" && !bSendAcks)
            continue;
        // Goes to the client that asked, which need not be Current.
        SendFrame(Client, 1, Compact(R));
    }
}

Json::Value FScriptedRoomServer::Reply(const Json::Value& Request, const char* Kind)
{
    Json::Value R(Json::objectValue);
    R["janus"] = Kind;
    // The client matches a reply to its request by this value, so it is copied unchanged.
    R["transaction"] = Request["transaction"];
    if (Request.isMember("session_id"))
        R["session_id"] = Request["session_id"];
    return R;
}

Json::Value FScriptedRoomServer::Success(const Json::Value& Request)
{
    return Reply(Request, "success");
}

Json::Value FScriptedRoomServer::Ack(const Json::Value& Request)
{
    return Reply(Request, "ack");
}

Json::Value FScriptedRoomServer::PluginEvent(const Json::Value& Request)
{
    Json::Value R = Reply(Request, "event");
    R["sender"] = Request["handle_id"];
    R["plugindata"]["plugin"] = "janus.plugin.videoroom";
    return R;
}

std::string FScriptedRoomServer::Compact(const Json::Value& V)
{
    Json::StreamWriterBuilder W;
    W["indentation"] = "";
    W["emitUTF8"] = true;
    return Json::writeString(W, V);
}

FScriptedRoomServer::FReplies FScriptedRoomServer::DefaultReplies(const Json::Value& Request)
{
    std::string Kind = KindOf(Request);
    if (Kind == "create") {
        Json::Value R = Success(Request);
        R["data"]["id"] = Json::UInt64(SessionId.load());
        if (Standalone)
            R["standalone"] = true;
        return {R};
    }
    if (Kind == "attach") {
        Json::Value R = Success(Request);
        uint64_t Id;
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            // Under Mtx because several connections draw from this counter, and an upgrade may set
            // it back to FirstHandleId.
            Id = NextHandle++;
        }
        R["data"]["id"] = Json::UInt64(Id);
        return {R};
    }
    if (Kind == "message:create") {
        Json::Value R = Success(Request);
        R["sender"] = Request["handle_id"];
        R["plugindata"]["plugin"] = "janus.plugin.videoroom";
        R["plugindata"]["data"]["videoroom"] = "created";
        R["plugindata"]["data"]["room"] = Json::UInt64(RoomId.load());
        return {R};
    }
    if (Kind == "message:join") {
        FReplies Out{Ack(Request)};
        // A publisher gets the ack and then a joined event with an empty list of other publishers.
        // Any other join gets the ack alone, so a test that needs an offer for a listener sets a
        // responder for message:join.
        if (Request["body"].isObject() && Request["body"]["ptype"] == "publisher") {
            Json::Value E(Json::objectValue);
            E["janus"] = "event";
            E["sender"] = Request["handle_id"];
            E["transaction"] = Request["transaction"];
            E["plugindata"]["plugin"] = "janus.plugin.videoroom";
            E["plugindata"]["data"]["videoroom"] = "joined";
            E["plugindata"]["data"]["room"] = Json::UInt64(RoomId.load());
            E["plugindata"]["data"]["id"] = Request["body"]["id"];
            E["plugindata"]["data"]["publishers"] = Json::Value(Json::arrayValue);
            Out.push_back(E);
        }
        return Out;
    }
    // Requests without a case of their own are just acknowledged.
    return {Ack(Request)};
}

bool FScriptedRoomServer::SendFrame(const std::shared_ptr<FClient>& Client, int Opcode, const std::string& Payload,
                                    bool Fin)
{
    std::string Frame;
    Frame += static_cast<char>((Fin ? 0x80 : 0) | Opcode);
    size_t Len = Payload.size();
    // The shortest length form that fits, as the WebSocket standard demands: 300 becomes 126,
    // 0x01, 0x2c. Frames from a server carry no mask.
    if (Len < 126) {
        Frame += static_cast<char>(Len);
    } else if (Len < 65536) {
        Frame += static_cast<char>(126);
        Frame += static_cast<char>(Len >> 8);
        Frame += static_cast<char>(Len & 0xff);
    } else {
        Frame += static_cast<char>(127);
        for (int I = 7; I >= 0; --I)
            Frame += static_cast<char>((uint64_t(Len) >> (8 * I)) & 0xff);
    }
    Frame += Payload;
    // Held for the whole frame, so that a reply from the client's thread and a frame from a test
    // cannot mix their bytes.
    std::lock_guard<std::mutex> Lock(Client->IoMtx);
    if (Client->Closed)
        return false;
    size_t Off = 0;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Off < Frame.size()) {
        int N;
        if (Client->Ssl) {
            N = SSL_write(Client->Ssl, Frame.data() + Off, static_cast<int>(Frame.size() - Off));
            if (N <= 0) {
                int E = SSL_get_error(Client->Ssl, N);
                // The socket is full or TLS has to read first. The retry passes the same buffer
                // and length, as OpenSSL requires, until the 5 s are over.
                if ((E == SSL_ERROR_WANT_WRITE || E == SSL_ERROR_WANT_READ) &&
                    std::chrono::steady_clock::now() < Deadline) {
                    pollfd P{Client->Fd, POLLOUT, 0};
                    poll(&P, 1, 10);
                    continue;
                }
                return false;
            }
        } else {
            N = static_cast<int>(send(Client->Fd, Frame.data() + Off, Frame.size() - Off, MSG_NOSIGNAL));
            if (N <= 0)
                return false;
        }
        Off += static_cast<size_t>(N);
    }
    return true;
}

bool FScriptedRoomServer::SendText(const std::string& Text, size_t FragmentSize)
{
    std::shared_ptr<FClient> Client;
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Client = Current;
    }
    if (!Client)
        return false;
    if (FragmentSize == 0 || Text.size() <= FragmentSize)
        return SendFrame(Client, 1, Text);
    // Ten bytes with a fragment size of 4 go out as 4, 4 and 2: the first frame has opcode 1, the
    // others 0, and only the last one carries Fin.
    for (size_t Off = 0; Off < Text.size(); Off += FragmentSize) {
        bool Last = Off + FragmentSize >= Text.size();
        if (!SendFrame(Client, Off == 0 ? 1 : 0, Text.substr(Off, FragmentSize), Last))
            return false;
    }
    return true;
}

bool FScriptedRoomServer::SendJson(const Json::Value& Msg, size_t FragmentSize)
{
    return SendText(Compact(Msg), FragmentSize);
}

void FScriptedRoomServer::CloseClient()
{
    std::shared_ptr<FClient> Client;
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Client = Current;
    }
    if (!Client)
        return;
    // The two bytes are status 1000, a normal closure (3 * 256 + 232). The connection is shut down
    // without waiting for the client's own close frame; its thread then sees Closed and counts it
    // as gone.
    SendFrame(Client, 8, std::string("\x03\xe8", 2));
    if (!Client->Closed.exchange(true))
        shutdown(Client->Fd, SHUT_RDWR);
}

std::vector<std::string> FScriptedRoomServer::RawMessages() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Raw;
}

std::vector<Json::Value> FScriptedRoomServer::Requests() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Parsed;
}

std::vector<Json::Value> FScriptedRoomServer::RequestsOfKind(const std::string& Kind) const
{
    std::vector<Json::Value> Out;
    // Requests returns a copy made under Mtx, so this method must not lock it again itself.
    for (const Json::Value& R : Requests())
        if (KindOf(R) == Kind)
            Out.push_back(R);
    return Out;
}

std::string FScriptedRoomServer::LastRequestTarget() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return LastTarget;
}

int FScriptedRoomServer::UpgradedConnections() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Upgraded;
}

int FScriptedRoomServer::AcceptedConnections() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Accepted;
}

int FScriptedRoomServer::ClientsGone() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Gone;
}

void FScriptedRoomServer::ClearRecords()
{
    std::lock_guard<std::mutex> Lock(Mtx);
    // The connection counters and the last target are kept, so a wait on those goes on from the
    // old values.
    Raw.clear();
    Parsed.clear();
}

bool FScriptedRoomServer::WaitUntil(const std::function<bool()>& Pred, int TimeoutMs) const
{
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Pred runs without Mtx, since it usually calls getters that lock it. A change between the
    // check and the wait could therefore miss its notification; the 20 ms limit on the wait makes
    // up for that. Pred is tried at least once, even with a time-out of 0.
    while (!Pred()) {
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::unique_lock<std::mutex> Lock(Mtx);
        Cv.wait_for(Lock, std::chrono::milliseconds(20));
    }
    return true;
}

bool FScriptedRoomServer::WaitForKind(const std::string& Kind, size_t Count, int TimeoutMs) const
{
    return WaitUntil([&] { return RequestsOfKind(Kind).size() >= Count; }, TimeoutMs);
}

bool MakeTestCertificates(const std::string& Dir, const std::string& Host)
{
    in_addr Ip{};
    std::string San = (inet_pton(AF_INET, Host.c_str(), &Ip) == 1 ? "IP:" : "DNS:") + Host;
    std::string Cmd =
        "cd '" + Dir + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ZarnuTestCA "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=" + Host +
        " >/dev/null 2>&1 && "
        "printf 'subjectAltName=" + San + "\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    // The commands are chained with &&, so any step that fails makes the result false. On success
    // Dir holds ca.pem for the client to trust, and server.pem with server.key for Start.
    return system(Cmd.c_str()) == 0;
}

} // namespace roomtest
