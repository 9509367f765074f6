// The Cirrus byte stream: scripted socket -> FAsyncConnection's reassembly ->
// FCirrusConnection's message cutting -> the conductor's Cirrus handlers.
//
// With ZARNU_FUZZ_CIRRUS_PEERS=1 (and root) offers and ICE candidates go on
// into real peer connections, in a private network namespace of the
// process's own, so whatever servers and candidates the input names,
// nothing leaves the process; scripts/fuzz sets it unless told 0. Without
// it the conductor has no factory and offers end at the session
// creation. The engine frees some of a connection's objects on its own
// threads after a run, which libFuzzer's per-run leak check would take for
// leaks: that mode turns the check off.
//
// Control bit 7 (byte 0, see FuzzCommon.h) has the peer close at the end.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CirrusConnection.h"
#include "Conductor.h"
#include "FuzzCommon.h"

namespace {

struct FEnv {
    fuzz::FStreamThread Thread;
    FConductor Conductor{true};

    explicit FEnv(bool bPrivateNetwork)
    {
        if (bPrivateNetwork)
            Conductor.CreateMediaEngineObjects();
    }
};

bool bPrivateNetwork = false;

FEnv& Env()
{
    static FEnv* E = new FEnv(bPrivateNetwork);
    return *E;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv)
{
    fuzz::MuteLogs();
    const char* Peers = getenv("ZARNU_FUZZ_CIRRUS_PEERS");
    if (Peers && strcmp(Peers, "1") == 0) {
        fuzz::AddFlag(Argc, Argv, "-detect_leaks=0");
        // Before any thread exists: the engine's threads inherit the namespace.
        if (geteuid() != 0) {
            fprintf(stderr, "cirrus_stream_fuzz: no private network namespace (not root): no peer connections\n");
        } else if (unshare(CLONE_NEWNET) != 0) {
            fuzz::HarnessFailure("private network namespace for the peer connections", strerror(errno));
        } else {
            bPrivateNetwork = true;
        }
    }
    Env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    uint8_t Control;
    const uint8_t* Stream;
    size_t StreamSize;
    if (!fuzz::SplitInput(Data, Size, Control, Stream, StreamSize))
        return 0;
    FEnv& E = Env();
    FCirrusConnection Cirrus(E.Conductor);
    Cirrus.GetConnection().SetReconnectDelayMs(0);
    Cirrus.Connect("127.0.0.1", 8888);
    fuzz::DeliverInChunks(E.Thread, Control, Stream, StreamSize, nullptr);
    if (Control & 0x80) {
        if (fuzz::FScriptedSocket* S = E.Thread.Server.Current())
            S->PeerClose(0);
    }
    // Descriptions complete on this thread, after the engine's threads.
    for (int I = 0; I < 3 && E.Conductor.GetClientCount() > 0; ++I)
        E.Thread.Thread.ProcessMessages(1);
    Cirrus.Disconnect();
    E.Conductor.DeleteAllClients();
    E.Thread.Pump();
    E.Conductor.ResetPeerConnectionConfig();
    return 0;
}
