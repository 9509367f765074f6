#!/usr/bin/python3
"""An independent room publisher written with aiortc.

Joins a Janus videoroom (found by description or id) as publisher and
publishes, without re-encoding, the access units of an H.264 Annex B file
(--h264; looped, paced at --fps), a sine tone as Opus audio, and a text
message on the "JanusDataChannel" data channel every --data-interval
seconds.  Writes a JSON result file (--result) listing the index of every
access unit sent, in order.  Runs --duration seconds (or until SIGTERM), or
with --units N until --linger seconds after the N-th access unit.  With
--start-gate FILE the media begins once FILE exists.
"""

import argparse
import asyncio
import fractions
import json
import math
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h264util  # noqa: E402
import janus_client as jc  # noqa: E402

VIDEO_TIME_BASE = fractions.Fraction(1, 90000)


def make_tracks(units, fps, loop_units, tone_hz, sent, limit=0, gate=None):
    import av
    import numpy as np
    from aiortc.mediastreams import MediaStreamError, MediaStreamTrack

    class PacedTrack(MediaStreamTrack):
        """Hands out item n at start + n * period."""
        period = 1.0

        def __init__(self):
            super().__init__()
            self.n = 0
            self.start = None

        async def next_index(self):
            if self.readyState != "live":
                raise MediaStreamError
            if self.start is None:
                while gate and not os.path.exists(gate):
                    await asyncio.sleep(0.002)
                self.start = time.monotonic()
            wait = self.start + self.n * self.period - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            self.n += 1
            return self.n - 1

    class AccessUnitTrack(PacedTrack):
        kind = "video"
        period = 1.0 / fps

        async def recv(self):
            if limit and self.n >= limit:
                await asyncio.Future()  # no more video; ends when the connection closes
            n = await self.next_index()
            i = n % len(units) if loop_units else min(n, len(units) - 1)
            packet = av.Packet(h264util.join_annexb(units[i]))
            packet.pts = int(n * 90000 / fps)
            packet.time_base = VIDEO_TIME_BASE
            sent.append({"t": time.monotonic(), "index": i})
            return packet

    class ToneTrack(PacedTrack):
        kind = "audio"
        rate, samples = 48000, 960  # 20 ms
        period = samples / rate

        async def recv(self):
            n = await self.next_index()
            t = (np.arange(self.samples) + n * self.samples) / self.rate
            tone = (np.sin(2 * math.pi * tone_hz * t) * 8000).astype(np.int16)
            frame = av.AudioFrame.from_ndarray(tone.reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate = self.rate
            frame.pts = n * self.samples
            frame.time_base = fractions.Fraction(1, self.rate)
            return frame

    return AccessUnitTrack(), ToneTrack()


def read_access_units(path):
    with open(path, "rb") as f:
        units = h264util.split_access_units(f.read())
    if not units:
        raise ValueError("no access units in %s" % path)
    return units


def add_media(pc, units, fps, loop_units, tone_hz, sent, result, limit=0, gate=None):
    """Gives pc the tone, the access units (offered as H.264 only: they are
    sent as they are) and the "JanusDataChannel" data channel, which it
    returns.  The ICE states go to result["ice_states"]."""
    from aiortc import RTCRtpSender

    video, audio = make_tracks(units, fps, loop_units, tone_hz, sent, limit, gate)
    pc.addTrack(audio)
    vsender = pc.addTrack(video)
    h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs
            if c.mimeType.lower() in ("video/h264", "video/rtx")]
    for t in pc.getTransceivers():
        if t.sender is vsender:
            t.setCodecPreferences(h264)
    channel = pc.createDataChannel("JanusDataChannel")

    @pc.on("iceconnectionstatechange")
    def on_ice():
        result.setdefault("ice_states", []).append(pc.iceConnectionState)

    return channel


async def publish(a, result, stop):
    from aiortc import RTCSessionDescription

    units = read_access_units(a.h264)
    sent = result["sent"]
    deadline = time.monotonic() + a.timeout
    session = await jc.JanusSession(a.url).connect()
    pc = None
    try:
        handle = await session.attach()
        room = await jc.find_room(handle, a.description, a.room, deadline)
        joined = await handle.message({"request": "join", "ptype": "publisher", "room": room,
                                       "display": a.display}, wait_event=True)
        result.update(room=room, feed=joined["plugindata"]["data"].get("id"))

        pc = jc.new_peer_connection()
        channel = add_media(pc, units, a.fps, not a.no_loop, a.tone_hz, sent, result, a.units, a.start_gate)
        await pc.setLocalDescription(await pc.createOffer())
        offer = pc.localDescription.sdp
        if a.offer_level:
            # Offer another level than aiortc's own, as other publishers do.
            offer = jc.rewrite_h264_profile(offer, lambda v: v[:4] + a.offer_level)
        event = await handle.message({"request": "configure", "audio": True, "video": True, "data": True},
                                     jsep={"type": "offer", "sdp": offer}, wait_event=True)
        jsep = event.get("jsep")
        if not jsep:
            raise jc.JanusError("configure answered without an answer: %s" % json.dumps(event))
        answer = jc.rewrite_h264_profile(jsep["sdp"], jc.aiortc_h264_level)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type=jsep["type"]))
        result["published_at"] = time.monotonic()

        end = time.monotonic() + a.duration
        n, next_data = 0, time.monotonic()
        while time.monotonic() < end and not stop.is_set():
            if a.units and len(sent) >= a.units:
                end = min(end, sent[-1]["t"] + a.linger)
            now = time.monotonic()
            if a.data_interval > 0 and now >= next_data and channel.readyState == "open":
                text = "%s %d" % (a.data_text, n)
                channel.send(text)
                result["data_sent"].append(text)
                n += 1
                next_data = now + a.data_interval
            try:
                await asyncio.wait_for(stop.wait(), 0.1)
            except asyncio.TimeoutError:
                pass
        result["ok"] = True
    finally:
        if pc is not None:
            await pc.close()
        await session.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", required=True, help="Janus websocket URL")
    ap.add_argument("--description", help="description of the room")
    ap.add_argument("--room", type=int, help="room id (instead of --description)")
    ap.add_argument("--h264", required=True, help="H.264 Annex B file to publish")
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--no-loop", action="store_true", help="repeat the last unit instead of looping")
    ap.add_argument("--tone-hz", type=float, default=440.0)
    ap.add_argument("--data-text", default="aiortc data")
    ap.add_argument("--data-interval", type=float, default=0.5, help="seconds between data messages (0: none)")
    ap.add_argument("--offer-level", help="H.264 level to offer, two hex digits (e.g. 33 for 5.1)")
    ap.add_argument("--display", default="aiortc-publisher")
    ap.add_argument("--duration", type=float, default=20.0)
    ap.add_argument("--units", type=int, default=0, help="access units to send (0: no limit)")
    ap.add_argument("--linger", type=float, default=2.0, help="seconds to stay after the last of --units")
    ap.add_argument("--start-gate", help="file whose existence starts the media")
    ap.add_argument("--timeout", type=float, default=60.0, help="limit for finding the room")
    ap.add_argument("--result", help="JSON result file")
    a = ap.parse_args()
    if a.description is None and a.room is None:
        ap.error("give --description or --room")

    result = {"ok": False, "errors": [], "sent": [], "data_sent": [], "h264": os.path.abspath(a.h264)}

    async def run():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for s in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(s, stop.set)
        await publish(a, result, stop)

    try:
        asyncio.run(run())
    except Exception as e:  # the result file says what went wrong
        result["errors"].append("%s: %s" % (type(e).__name__, e))
    if a.result:
        with open(a.result, "w") as f:
            json.dump(result, f, indent=1)
    print("publisher: room %s: %d units sent, %d data messages%s"
          % (result.get("room"), len(result["sent"]), len(result["data_sent"]),
             "" if not result["errors"] else ", errors: " + "; ".join(result["errors"])), file=sys.stderr)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
