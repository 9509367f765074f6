#!/usr/bin/python3
"""A stand-in for velkproxy, written with aiortc, to check the real-road test
itself (proxy_real_road.py --proxy standin_proxy.py) where the proxy cannot
run.  It takes the proxy's options -UE4, -RTC, -ROOMNAME, -UID, -DATACHANNEL
and -HEALTHY_SERVER_PORT, connects to the UE4 application, creates the room
("<ROOMNAME> VELKProxy", H.264) and publishes UE4's access units unchanged,
its PCM as stereo Opus in music mode and its type-4 packets on
"JanusDataChannel" (dropping, with a line, what velkproxy drops: empty
units, units with an empty NAL unit, oversized data packets); sends "start",
and a key-frame request for every PLI; serves a /health/v1 document; ends
when the room server's websocket closes.
"""

import asyncio
import fractions
import http.server
import json
import os
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peers"))
import h264util  # noqa: E402
import janus_client as jc  # noqa: E402

# The SCTP default message limit, which Janus's channels keep.
MAX_DATA_MESSAGE = 65536
# libopus's opus_defines.h (aiortc's binding names only the voice mode).
OPUS_APPLICATION_AUDIO = 2049

status = {"rtc": "disconnected", "ue4": "disconnected", "publishing_video": False, "publishing_audio": False}


def serve_health(address):
    host, _, port = address.rpartition(":")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps(dict(status, status="ok")).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((host or "127.0.0.1", int(port)), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def options(argv):
    opts = {}
    for arg in argv:
        name, _, value = arg.lstrip("-").partition("=")
        opts[name.upper()] = value
    return opts


async def run(opts):
    import av
    from aiortc import RTCRtpSender, RTCSessionDescription
    from aiortc import codecs as aiortc_codecs
    from aiortc.codecs import opus
    from aiortc.mediastreams import MediaStreamTrack

    host, _, port = opts["UE4"].rpartition(":")
    reader, writer = await asyncio.open_connection(host, int(port))
    status["ue4"] = "connected"
    video_q, audio_q = asyncio.Queue(), asyncio.Queue()

    class QueueTrack(MediaStreamTrack):
        def __init__(self, kind, q):
            super().__init__()
            self.kind, self.q = kind, q

        async def recv(self):
            return await self.q.get()

    class MusicOpusEncoder(opus.OpusEncoder):
        """aiortc's stereo Opus encoder in music mode (as velkproxy's engine
        encodes game audio), not voice mode, which cuts low tones."""

        def __init__(self):
            super().__init__()
            opus.lib.opus_encoder_destroy(self.encoder)
            error = opus.ffi.new("int *")
            self.encoder = opus.lib.opus_encoder_create(opus.SAMPLE_RATE, opus.CHANNELS, OPUS_APPLICATION_AUDIO, error)
            assert error[0] == opus.lib.OPUS_OK

    aiortc_codecs.OpusEncoder = MusicOpusEncoder
    original_keyframe = RTCRtpSender._send_keyframe

    def send_keyframe(sender):
        original_keyframe(sender)
        writer.write(b"\x00")

    RTCRtpSender._send_keyframe = send_keyframe

    session = await jc.JanusSession(opts["RTC"]).connect()
    status["rtc"] = "connected"
    handle = await session.attach()
    room_name = opts.get("ROOMNAME", "8887")
    reply = await handle.message({"request": "create", "description": room_name + " VELKProxy",
                                  "publishers": 10000, "is_private": False, "videocodec": "h264"},
                                 wait_event=False)
    room = reply["plugindata"]["data"]["room"]
    await handle.message({"request": "join", "ptype": "publisher", "room": room,
                          "display": opts.get("UID", "standin")}, wait_event=True)
    pc = jc.new_peer_connection()
    pc.addTrack(QueueTrack("audio", audio_q))
    vsender = pc.addTrack(QueueTrack("video", video_q))
    for t in pc.getTransceivers():
        if t.sender is vsender:
            t.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                   if c.mimeType.lower() in ("video/h264", "video/rtx")])
    channel = pc.createDataChannel("JanusDataChannel") if "DATACHANNEL" in opts else None
    await pc.setLocalDescription(await pc.createOffer())
    event = await handle.message({"request": "configure", "audio": True, "video": True, "data": channel is not None},
                                 jsep={"type": "offer", "sdp": pc.localDescription.sdp}, wait_event=True)
    answer = jc.rewrite_h264_profile(event["jsep"]["sdp"], jc.aiortc_h264_level)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    print("standin: video path ready after 0 ms: UE4 starts", flush=True)
    writer.write(b"\x04")

    async def pump():
        n_video = n_audio = 0
        pending = b""
        while True:
            head = await reader.readexactly(13)
            kind, size = struct.unpack_from("<BI", head, 8)
            payload = await reader.readexactly(size)
            if kind == 0:
                pending += payload
                if len(pending) >= 3840:  # 20 ms of 48 kHz stereo
                    import numpy as np

                    block, pending = pending[:3840], pending[3840:]
                    frame = av.AudioFrame.from_ndarray(np.frombuffer(block, "<i2").reshape(1, -1),
                                                       format="s16", layout="stereo")
                    frame.sample_rate, frame.pts = 48000, n_audio * 960
                    frame.time_base = fractions.Fraction(1, 48000)
                    n_audio += 1
                    status["publishing_audio"] = True
                    await audio_q.put(frame)
            elif kind == 4:
                if len(payload) > MAX_DATA_MESSAGE:
                    print("standin: data message of %d bytes dropped: channel \"JanusDataChannel\" takes at "
                          "most %d bytes" % (len(payload), MAX_DATA_MESSAGE), flush=True)
                elif channel is not None and channel.readyState == "open":
                    channel.send(payload)
            elif kind != 5 and not payload:
                print("standin: empty access unit dropped", flush=True)
            elif kind != 5 and h264util.packetizer_fault(payload):
                print("standin: access unit of %d bytes dropped: %s" % (len(payload), h264util.packetizer_fault(payload)),
                      flush=True)
            elif kind != 5:
                packet = av.Packet(payload)
                packet.pts, packet.time_base = n_video * 3000, fractions.Fraction(1, 90000)
                n_video += 1
                status["publishing_video"] = True
                await video_q.put(packet)

    pumping = asyncio.ensure_future(pump())
    await session.closed.wait()
    pumping.cancel()
    await pc.close()
    writer.close()


def main():
    opts = options(sys.argv[1:])
    if "HEALTHY_SERVER_PORT" in opts:
        serve_health(opts["HEALTHY_SERVER_PORT"])
    asyncio.run(run(opts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
