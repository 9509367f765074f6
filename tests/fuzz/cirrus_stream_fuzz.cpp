// The Cirrus byte stream: scripted socket -> FAsyncConnection's reassembly ->
// FCirrusConnection's message cutting -> the conductor's Cirrus handlers.
// The conductor has no peer-connection factory here (it would reach the
// network), so offers end at the session creation.
//
// Control bit 7 (byte 0, see FuzzCommon.h) has the peer close at the end.

#include <cstdint>

#include "CirrusConnection.h"
#include "Conductor.h"
#include "FuzzCommon.h"

namespace {

struct FEnv {
    fuzz::FStreamThread Thread;
    FConductor Conductor{true};
};

FEnv& Env()
{
    static FEnv* E = new FEnv;
    return *E;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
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
        E.Thread.Pump();
    }
    Cirrus.Disconnect();
    E.Thread.Pump();
    E.Conductor.ResetPeerConnectionConfig();
    return 0;
}
