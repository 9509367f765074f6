// The fake UE4 peer's own parts that other tests rely on: the byte-level
// command parser and the access-unit splitter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "FakeUE4.h"

using namespace fakeue4;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Blocking connect to 127.0.0.1:Port; the socket (or -1) and errno.
int ConnectTo(uint16_t Port, int& Error)
{
    // On success the caller owns the descriptor and has to close it.
    int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        // errno is saved before close(), which may overwrite it.
        Error = errno;
        close(Fd);
        return -1;
    }
    Error = 0;
    return Fd;
}

TEST(FakeUE4Server, RefusesUntilListeningAndAgainAfterStop)
{
    FFakeUE4 Peer;
    ASSERT_TRUE(Peer.Valid());
    int Error = 0;
    // Port() already gives the number before StartListening, so the refusal can be tested on the
    // very port that is accepted later.
    EXPECT_LT(ConnectTo(Peer.Port(), Error), 0);
    EXPECT_EQ(Error, ECONNREFUSED);

    ASSERT_TRUE(Peer.StartListening());
    int Fd = ConnectTo(Peer.Port(), Error);
    ASSERT_GE(Fd, 0);
    ASSERT_TRUE(Peer.WaitForConnection(1, 5s));
    // The start command is this single byte with no payload, and it alone switches the peer to
    // streaming.
    const uint8_t Start = CmdStart;
    ASSERT_EQ(send(Fd, &Start, 1, 0), 1);
    ASSERT_TRUE(Peer.WaitForStreaming(true, 5s));

    Peer.StopListening();
    EXPECT_LT(ConnectTo(Peer.Port(), Error), 0);
    EXPECT_EQ(Error, ECONNREFUSED);
    EXPECT_TRUE(Peer.IsClientConnected());  // the open connection stays
    // The peer drops the connection while Fd is still open here, so the state change comes from
    // CloseClient and not from the client hanging up.
    Peer.CloseClient();
    EXPECT_FALSE(Peer.IsClientConnected());
    close(Fd);

    // Same port, accepted again, with a fresh stream state.
    ASSERT_TRUE(Peer.StartListening());
    Fd = ConnectTo(Peer.Port(), Error);
    ASSERT_GE(Fd, 0);
    // The count runs on across StopListening and CloseClient: this is the second connection,
    // though the first is gone.
    ASSERT_TRUE(Peer.WaitForConnection(2, 5s));
    EXPECT_FALSE(Peer.IsStreaming());
    EXPECT_FALSE(Peer.SendFrame(1, "x", 1)) << "frames only after start";
    close(Fd);
}

Bytes JsonCommand(const std::string& Text)
{
    // The length is little-endian and counts characters, not bytes: 300 characters give 44, 1 (44
    // + 256) and 600 bytes of text. It has 16 bits, so Text must stay below 65536 characters.
    Bytes B{CmdJson, static_cast<uint8_t>(Text.size()), static_cast<uint8_t>(Text.size() >> 8)};
    for (char C : Text) {
        B.push_back(static_cast<uint8_t>(C));
        // A zero high byte makes each character a UTF-16LE code unit.
        B.push_back(0);
    }
    return B;
}

TEST(FakeUE4Parser, SplitOrMergedStreamsGiveTheSameCommands)
{
    // The bitrate is two bytes, low byte first: 220 + 5 * 256 = 1500. The frame rate is a single
    // byte.
    Bytes Stream{CmdStart, CmdBitrate, 220, 5, CmdFrameRate, 15};
    const Bytes Json = JsonCommand(ResolutionJson(1280, 720));
    Stream.insert(Stream.end(), Json.begin(), Json.end());
    Stream.push_back(CmdKeyFrame);
    Stream.push_back(CmdStop);
    // Pieces of 1 cut everywhere, 2 parts the bitrate type from its value, 5 parts the frame rate
    // type from its value, and the full size feeds it all at once.
    for (size_t Piece : {size_t(1), size_t(2), size_t(5), Stream.size()}) {
        SCOPED_TRACE(Piece);
        // The parser keeps a partly read command between Feed calls, so each piece size starts
        // with a new one.
        FCommandParser Parser;
        std::vector<FCommand> Out;
        for (size_t Off = 0; Off < Stream.size(); Off += Piece)
            Parser.Feed(Stream.data() + Off, std::min(Piece, Stream.size() - Off), Out, 1);
        EXPECT_FALSE(Parser.InCommand());
        ASSERT_EQ(Out.size(), 6u);
        EXPECT_EQ(Out[0].Type, CmdStart);
        EXPECT_EQ(Out[1].Value, 1500u);
        EXPECT_EQ(Out[2].Value, 15u);
        EXPECT_TRUE(Out[3].bJsonValid);
        EXPECT_EQ(Out[3].Width, 1280u);
        EXPECT_EQ(Out[3].Height, 720u);
        EXPECT_EQ(Out[3].Bytes, Json);
        EXPECT_EQ(Out[4].Type, CmdKeyFrame);
        EXPECT_EQ(Out[5].Type, CmdStop);
    }
}

TEST(FakeUE4Parser, FlagsBadJsonAndUnknownTypes)
{
    struct FCase {
        const char* Name;
        Bytes Input;
        bool bKnown;
        bool bJsonValid;
    };
    Bytes WideChar = JsonCommand(ResolutionJson(1, 2));
    // Bytes 0 to 2 are the type and length and byte 3 is the low half of the first character, so
    // index 4 is its high half.
    WideChar[4] = 1;  // a code unit above 0xFF
    // Bad input still yields one command, flagged and not dropped. The last case puts Height
    // before Width, so member order must not matter.
    const FCase Cases[] = {
        {"unknown type", {7}, false, false},
        {"not JSON", JsonCommand("{nope"), true, false},
        {"other members", JsonCommand("{\"Resolution\":{\"Width\":1}}"), true, false},
        {"wide character", WideChar, true, false},
        {"valid", JsonCommand("{\"Resolution\":{\"Height\":2,\"Width\":1}}"), true, true},
    };
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        FCommandParser Parser;
        std::vector<FCommand> Out;
        Parser.Feed(C.Input.data(), C.Input.size(), Out, 1);
        ASSERT_EQ(Out.size(), 1u);
        EXPECT_EQ(Out[0].bKnownType, C.bKnown);
        EXPECT_EQ(Out[0].bJsonValid, C.bJsonValid);
    }
}

TEST(FakeUE4Source, SplitsAnnexBIntoAccessUnits)
{
    // SPS, PPS, IDR slice | slice (first_mb 0) | AUD, slice, slice with first_mb != 0
    const Bytes Stream{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0x88, 9,
                       0, 0, 0, 1, 0x41, 0x9A, 7,
                       0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41, 0x80, 0, 0, 1, 0x41, 0x40, 5};
    // The first unit is 7 + 6 + 6 = 19 bytes, the second 7. A slice byte with its top bit set
    // (0x9A, 0x80) means first_mb 0 and a new picture; 0x40 decodes to first_mb 1, so that slice
    // stays in the third unit, which the AUD opened.
    const auto Units = SplitAccessUnits(Stream);
    ASSERT_EQ(Units.size(), 3u);
    EXPECT_EQ(Units[0], Bytes(Stream.begin(), Stream.begin() + 19));
    EXPECT_EQ(Units[1], Bytes(Stream.begin() + 19, Stream.begin() + 26));
    EXPECT_EQ(Units[2], Bytes(Stream.begin() + 26, Stream.end()));
}

TEST(FakeUE4Frames, EncodeFrameHeader)
{
    const uint8_t Payload[3] = {9, 8, 7};
    const Bytes F = EncodeFrame(4, Payload, 3, 0x10);
    // Eight bytes counting up from the last argument, then the first argument, then the payload
    // size as four little-endian bytes, then the payload.
    EXPECT_EQ(F, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 4, 3, 0, 0, 0, 9, 8, 7}));
}

}  // namespace
