#!/usr/bin/python3
"""An independent room subscriber written with aiortc.

Joins a Janus videoroom over the websocket JSON API as "subscriber" to the
first publishing feed of the room (found by its description, waiting until
room and feed exist), and records what arrives:
  - the H.264 access units exactly as depacketised, before decoding, as an
    Annex B file (--annexb) and one entry per unit in the result;
  - decoded pictures (count, size, and with --reference-image the Y PSNR of
    each against that image);
  - the energy of the decoded Opus audio (with --audio-levels also each
    frame's arrival time and RMS per channel);
  - every data-channel message;
  - the largest H.264 RTP payload (video_payload_max);
  - when Janus reports the subscription's WebRTC up (--up-file; it relays
    media from then on);
  - with --rtp-times, per RTP timestamp of the video the times its first
    and last packet (retransmissions included) reached the socket, for
    latencies.
Writes a JSON result file (--result).  Stops after --duration seconds of
media, or earlier once the --until-* goals are all met, or at --timeout.
Exit status: 0 when joined and the goals (if any) were met, 1 otherwise.
"""

import argparse
import asyncio
import json
import math
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import janus_client as jc  # noqa: E402


class Recording:
    def __init__(self, annexb_path, decode):
        self.decode = decode
        self.units = []
        self.annexb = open(annexb_path, "wb") if annexb_path else None
        self.offset = 0
        self.first_at = None
        self.on_unit = None  # called from the decoder thread

    def add_unit(self, data, timestamp):
        now = time.monotonic()
        if self.first_at is None:
            self.first_at = now
        self.units.append({"t": now, "ts": timestamp, "size": len(data), "offset": self.offset})
        self.offset += len(data)
        if self.annexb:
            self.annexb.write(data)

    def close(self):
        if self.annexb:
            self.annexb.close()


def hook_h264_receive(rec):
    """Record each depacketised H.264 access unit before it reaches the decoder."""
    import aiortc.rtcrtpreceiver as receiver

    make = receiver.get_decoder

    def get_decoder(codec):
        dec = make(codec)
        if codec.name.lower() == "h264":
            decode = dec.decode

            def recording_decode(encoded_frame):
                rec.add_unit(bytes(encoded_frame.data), encoded_frame.timestamp)
                if rec.on_unit is not None:
                    rec.on_unit()
                return decode(encoded_frame) if rec.decode else []

            dec.decode = recording_decode
        return dec

    receiver.get_decoder = get_decoder


def hook_rtp_times(frames):
    """Note in frames[(SSRC, RTP timestamp)] = [first, last, packets] when the
    RTP packets of each frame reached the socket, by the kernel's receive time
    (the time the event loop takes to get to them is not the sender's), on
    time.monotonic's clock.  RTP headers are not encrypted.  (aiortc gives the
    decoder timestamps relative to the first frame's: see
    video_timestamp_origin.)"""
    import fcntl
    import struct

    import aioice.ice

    siocgstampns = 0x8907
    made = aioice.ice.StunProtocol.connection_made
    received = aioice.ice.StunProtocol.datagram_received

    def stamp(transport):
        """When the datagram last read from the socket arrived."""
        try:
            sec, ns = struct.unpack("qq", fcntl.ioctl(transport.get_extra_info("socket").fileno(),
                                                      siocgstampns, bytes(16)))
        except OSError:  # none yet: the first ask turns the stamps on
            return None
        return sec + ns * 1e-9 - (time.time() - time.monotonic())

    def connection_made(self, transport):
        stamp(transport)
        made(self, transport)

    def datagram_received(self, data, addr):
        # RTP, not RTCP, STUN or DTLS; padded packets (bandwidth probes) carry
        # an old frame's timestamp.
        if len(data) >= 12 and 0x80 <= data[0] < 0xa0 and not 192 <= data[1] <= 223:
            now = stamp(self.transport) or time.monotonic()
            key = (int.from_bytes(data[8:12], "big"), int.from_bytes(data[4:8], "big"))
            f = frames.get(key)
            if f is None:
                frames[key] = [now, now, 1]
            else:
                f[1] = max(f[1], now)
                f[2] += 1
        received(self, data, addr)

    aioice.ice.StunProtocol.connection_made = connection_made
    aioice.ice.StunProtocol.datagram_received = datagram_received


def hook_video_payload_sizes(sizes):
    """Note in sizes["max"] the largest H.264 RTP payload a receiver is
    handed (retransmissions, two bytes longer, are not counted)."""
    from aiortc.rtcrtpreceiver import RTCRtpReceiver

    handle = RTCRtpReceiver._handle_rtp_packet

    async def noting(self, packet, arrival_time_ms):
        codec = self._RTCRtpReceiver__codecs.get(packet.payload_type)
        if codec is not None and codec.mimeType.lower() == "video/h264":
            sizes["max"] = max(sizes.get("max", 0), len(packet.payload))
        await handle(self, packet, arrival_time_ms)

    RTCRtpReceiver._handle_rtp_packet = noting


def enlarge_receive_buffers(size):
    """Gives aioice's UDP sockets receive buffers of this size, so that a
    burst of packets (a key frame sent unpaced) is not dropped while the
    event loop is busy."""
    import socket

    import aioice.ice

    made = aioice.ice.StunProtocol.connection_made
    so_rcvbufforce = 33  # Linux; root may pass net.core.rmem_max

    def connection_made(self, transport):
        sock = transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, so_rcvbufforce, size)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
        made(self, transport)

    aioice.ice.StunProtocol.connection_made = connection_made


def video_receivers(pc):
    return [t.receiver for t in pc.getTransceivers() if t.kind == "video"]


def video_timestamp_origin(pc):
    """The RTP timestamp aiortc counts the video's frame timestamps from."""
    for r in video_receivers(pc):
        origin = r._RTCRtpReceiver__timestamp_mapper._origin
        if origin is not None:
            return origin
    return None


def set_video_jitter_buffer(pc, packets):
    """Gives the video receivers a jitter buffer of this many packets
    (aiortc's 128 cannot hold a 1080p key frame, which it then loses)."""
    from aiortc.jitterbuffer import JitterBuffer

    for r in video_receivers(pc):
        r._RTCRtpReceiver__jitter_buffer = JitterBuffer(capacity=packets, is_video=True)


def flush_jitter_buffer(pc, rec):
    """Records the video frames still held whole in the jitter buffer: aiortc
    hands a frame on only when the next one begins, so a stream's last frame
    would never arrive."""
    for r in video_receivers(pc):
        jb = r._RTCRtpReceiver__jitter_buffer
        if jb._origin is None:
            continue
        frame = []
        for count in range(jb.capacity):
            packet = jb._packets[(jb._origin + count) % jb.capacity]
            if packet is None or (frame and packet.timestamp != frame[0].timestamp):
                break
            frame.append(packet)
            if packet.marker:
                rec.add_unit(b"".join(p._data for p in frame),
                             r._RTCRtpReceiver__timestamp_mapper.map(packet.timestamp))
                frame = []


def psnr(a, b):
    """PSNR in dB of two equally shaped uint8 arrays (inf when identical)."""
    import numpy as np

    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10.0 * math.log10(255.0 ** 2 / mse)


def load_reference_luma(path):
    import av

    with av.open(path) as c:
        frame = next(c.decode(video=0))
    return frame.reformat(format="yuv420p").to_ndarray()[:frame.height, :]


def video_ssrcs(sdp):
    """All SSRCs the video section of an SDP announces (retransmissions too)."""
    import re

    if "m=video" not in sdp:
        return set()
    section = sdp.split("m=video", 1)[1].split("\nm=", 1)[0]
    return {int(x) for x in re.findall(r"a=ssrc:(\d+)", section)}


def video_ssrc(sdp):
    """The SSRC of the (first) video stream an SDP announces."""
    import re

    if "m=video" not in sdp:
        return None
    section = sdp.split("m=video", 1)[1].split("\nm=", 1)[0]
    m = re.search(r"a=ssrc-group:FID (\d+)", section) or re.search(r"a=ssrc:(\d+)", section)
    return int(m.group(1)) if m else None


def quiet_libav():
    """Units before the first key frame cannot be decoded; that is expected,
    so keep libavcodec's complaints (printed from the decoder thread) quiet."""
    import ctypes

    import av.logging

    av.logging.restore_default_callback()
    try:
        ctypes.CDLL("libavutil.so.57").av_log_set_level(8)  # AV_LOG_FATAL
    except (OSError, AttributeError):
        pass


class Subscriber:
    def __init__(self, args):
        self.a = args
        self.rec = Recording(args.annexb, not args.no_decode)
        self.result = {"ok": False, "errors": []}
        self.audio = {"frames": 0, "energetic_frames": 0, "max_rms": 0.0, "sum_sq": 0.0, "samples": 0,
                      "sample_rate": None, "channels": None, "levels": []}
        self.video = {"decoded": 0, "width": None, "height": None, "psnr": []}
        self.data = []
        self.rtp_frames = {}
        self.video_payloads = {}
        self.reference = load_reference_luma(args.reference_image) if args.reference_image else None
        self.pc = None
        self.channel_open = False
        self.ready_written = False
        self.done = asyncio.Event()

    def goals_met(self):
        a = self.a
        return ((a.until_frames <= 0 or len(self.rec.units) >= a.until_frames)
                and (a.until_data <= 0 or len(self.data) >= a.until_data)
                and (a.until_audio <= 0 or self.audio["energetic_frames"] >= a.until_audio)
                and (a.until_decoded <= 0 or self.video["decoded"] >= a.until_decoded))

    def has_goals(self):
        a = self.a
        return a.until_frames > 0 or a.until_data > 0 or a.until_audio > 0 or a.until_decoded > 0

    def check(self):
        if self.a.ready_file and not self.ready_written and self.rec.units and self.channel_open:
            # Written once media flows and the data channel is open, so a
            # sender knows that a data message sent now can arrive.
            with open(self.a.ready_file, "w") as f:
                f.write("%f\n" % time.monotonic())
            self.ready_written = True
        if self.has_goals() and self.goals_met():
            self.done.set()

    async def consume_video(self, track):
        from aiortc.mediastreams import MediaStreamError

        try:
            while True:
                frame = await track.recv()
                self.video["decoded"] += 1
                self.video["width"], self.video["height"] = frame.width, frame.height
                if self.reference is not None:
                    y = frame.reformat(format="yuv420p").to_ndarray()[:frame.height, :]
                    if y.shape == self.reference.shape:
                        self.video["psnr"].append(psnr(y, self.reference))
                self.check()
        except MediaStreamError:
            pass

    async def consume_audio(self, track):
        import numpy as np
        from aiortc.mediastreams import MediaStreamError

        au = self.audio
        try:
            while True:
                frame = await track.recv()
                x = frame.to_ndarray().astype(np.float64).ravel()
                rms = math.sqrt(float(np.mean(x * x))) if x.size else 0.0
                au["frames"] += 1
                au["samples"] += int(x.size)
                au["sum_sq"] += float(np.sum(x * x))
                au["max_rms"] = max(au["max_rms"], rms)
                au["sample_rate"] = frame.sample_rate
                au["channels"] = len(frame.layout.channels)
                if self.a.audio_levels and x.size:
                    per_channel = x.reshape(-1, au["channels"])
                    au["levels"].append([time.monotonic()] + [round(math.sqrt(float(np.mean(c * c))), 1)
                                                              for c in per_channel.T])
                if rms >= self.a.energy_rms:
                    au["energetic_frames"] += 1
                self.check()
        except MediaStreamError:
            pass

    async def request_key_frames(self, pc, ssrc):
        """Sends picture-loss indications once media flows, as a browser does
        when it joins in the middle of a picture group."""
        a = self.a
        receivers = video_receivers(pc)
        if ssrc is None or not receivers:
            self.result["errors"].append("no video SSRC to request key frames for")
            return
        while not self.rec.units:
            await asyncio.sleep(0.05)
        sent = self.result.setdefault("pli_sent", [])
        for _ in range(a.pli_count):
            await receivers[0]._send_rtcp_pli(ssrc)
            sent.append(time.monotonic())
            await asyncio.sleep(a.pli_interval)

    async def note_webrtc_up(self, handle):
        while (await handle.next_event(self.a.timeout)).get("janus") != "webrtcup":
            pass
        self.result["webrtc_up_at"] = time.monotonic()
        with open(self.a.up_file, "w") as f:
            f.write("%f\n" % self.result["webrtc_up_at"])

    def on_data(self, label, message):
        binary = isinstance(message, (bytes, bytearray))
        raw = bytes(message) if binary else message.encode("utf-8")
        self.data.append({"t": time.monotonic(), "label": label, "binary": binary, "size": len(raw), "hex": raw.hex(),
                          "text": raw.decode("utf-8", "replace")})
        self.check()

    async def run(self):
        from aiortc import RTCSessionDescription

        a = self.a
        deadline = time.monotonic() + a.timeout
        session = await jc.JanusSession(a.url).connect()
        try:
            lookup = await session.attach()
            room = await jc.find_room(lookup, a.description, a.room, deadline, a.poll)
            pub = await jc.wait_publisher(lookup, room, deadline, interval=a.poll)
            self.result.update(room=room, feed=pub["id"], display=pub.get("display"))

            hook_h264_receive(self.rec)
            hook_video_payload_sizes(self.video_payloads)
            if a.receive_buffer:
                enlarge_receive_buffers(a.receive_buffer)
            if a.rtp_times:
                hook_rtp_times(self.rtp_frames)
            loop = asyncio.get_running_loop()
            self.rec.on_unit = lambda: loop.call_soon_threadsafe(self.check)
            pc = self.pc = jc.new_peer_connection()
            tasks = []

            @pc.on("track")
            def on_track(track):
                tasks.append(asyncio.ensure_future(
                    self.consume_video(track) if track.kind == "video" else self.consume_audio(track)))

            @pc.on("datachannel")
            def on_datachannel(channel):
                channel.on("message", lambda m: self.on_data(channel.label, m))

            @pc.on("iceconnectionstatechange")
            def on_ice():
                self.result.setdefault("ice_states", []).append(pc.iceConnectionState)

            handle = await session.attach()
            self.result["joined_at"] = time.monotonic()
            event = await handle.message({"request": "join", "ptype": "subscriber", "room": room,
                                          "feed": pub["id"]}, wait_event=True)
            jsep = event.get("jsep")
            if not jsep:
                raise jc.JanusError("join answered without an offer: %s" % json.dumps(event))
            offer = jc.rewrite_h264_profile(jsep["sdp"], jc.aiortc_h264_level)
            self.result["offer_adapted"] = offer != jsep["sdp"]
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type=jsep["type"]))
            if a.jitter_packets:
                set_video_jitter_buffer(pc, a.jitter_packets)
            if "m=application" in jsep["sdp"]:
                # Janus relays data only once the subscriber has opened a
                # channel; it then uses the publisher's label, so messages
                # for that label arrive on this channel.
                own = pc.createDataChannel(a.data_label)
                own.on("message", lambda m: self.on_data(own.label, m))

                @own.on("open")
                def on_open():
                    self.channel_open = True
                    self.check()
            await pc.setLocalDescription(await pc.createAnswer())
            self.result["offer_sdp"], self.result["answer_sdp"] = jsep["sdp"], pc.localDescription.sdp
            await handle.message({"request": "start", "room": room},
                                 jsep={"type": pc.localDescription.type, "sdp": pc.localDescription.sdp},
                                 wait_event=True)
            self.result["started_at"] = time.monotonic()
            if a.up_file:
                tasks.append(asyncio.ensure_future(self.note_webrtc_up(handle)))
            if a.pli_count > 0:
                tasks.append(asyncio.ensure_future(self.request_key_frames(pc, video_ssrc(jsep["sdp"]))))
            end = min(deadline, time.monotonic() + a.duration)
            try:
                await asyncio.wait_for(self.done.wait(), max(0.0, end - time.monotonic()))
            except asyncio.TimeoutError:
                pass
            if a.flush:
                flush_jitter_buffer(pc, self.rec)
            self.result["ok"] = (not self.has_goals()) or self.goals_met()
            for t in tasks:
                t.cancel()
        finally:
            if self.pc is not None:
                await self.pc.close()
            await session.close()

    def write(self):
        self.rec.close()
        au = dict(self.audio)
        au["rms"] = math.sqrt(au["sum_sq"] / au["samples"]) if au["samples"] else 0.0
        del au["sum_sq"]
        ps = self.video["psnr"]
        video = dict(self.video, psnr_max=max(ps) if ps else None,
                     psnr_min=min(ps) if ps else None, psnr=ps[-50:])
        self.result.update(units=self.rec.units, first_unit_at=self.rec.first_at, annexb=self.a.annexb,
                           audio=au, video=video, data=self.data,
                           video_payload_max=self.video_payloads.get("max", 0))
        if self.a.rtp_times:
            # In the units' terms: relative to the first frame's timestamp.
            origin = (video_timestamp_origin(self.pc) if self.pc else None) or 0
            video = video_ssrcs(self.result.get("offer_sdp", ""))
            frames = {}
            for (ssrc, ts), f in self.rtp_frames.items():
                if ssrc in video:  # the stream and its retransmissions
                    g = frames.setdefault((ts - origin) % (1 << 32), [f[0], f[1], 0])
                    g[0], g[1], g[2] = min(g[0], f[0]), max(g[1], f[1]), g[2] + f[2]
            self.result["rtp_frames"] = sorted(([ts] + f for ts, f in frames.items()), key=lambda x: x[1])
        if self.a.result:
            with open(self.a.result, "w") as f:
                json.dump(self.result, f, indent=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--url", required=True, help="Janus websocket URL")
    ap.add_argument("--description", help="description of the room to join")
    ap.add_argument("--room", type=int, help="room id (instead of --description)")
    ap.add_argument("--result", help="JSON result file")
    ap.add_argument("--annexb", help="file for the received H.264 access units")
    ap.add_argument("--duration", type=float, default=10.0, help="seconds to receive after joining")
    ap.add_argument("--timeout", type=float, default=60.0, help="overall limit in seconds")
    ap.add_argument("--until-frames", type=int, default=0, help="stop after this many H.264 units")
    ap.add_argument("--until-data", type=int, default=0, help="... and this many data messages")
    ap.add_argument("--until-audio", type=int, default=0, help="... and this many audio frames with energy")
    ap.add_argument("--until-decoded", type=int, default=0, help="... and this many decoded pictures")
    ap.add_argument("--energy-rms", type=float, default=300.0,
                    help="RMS (16-bit scale) from which an audio frame counts as having energy")
    ap.add_argument("--audio-levels", action="store_true",
                    help="record each audio frame's arrival time and RMS per channel")
    ap.add_argument("--reference-image", help="image whose luma decoded pictures are compared with (PSNR)")
    ap.add_argument("--data-label", default="JanusDataChannel", help="label of the data channel to open")
    ap.add_argument("--pli-count", type=int, default=0,
                    help="picture-loss indications to send once video arrives")
    ap.add_argument("--pli-interval", type=float, default=1.5, help="seconds between them")
    ap.add_argument("--ready-file", help="file written once H.264 arrives and the data channel is open")
    ap.add_argument("--no-decode", action="store_true", help="record H.264 without decoding it")
    ap.add_argument("--rtp-times", action="store_true",
                    help="record when each video frame's packets reach the socket")
    ap.add_argument("--up-file", help="file written when Janus reports the subscription's WebRTC up")
    ap.add_argument("--jitter-packets", type=int, default=0,
                    help="video jitter buffer size in packets, a power of 2 (default: aiortc's)")
    ap.add_argument("--receive-buffer", type=int, default=0,
                    help="bytes of UDP receive buffer (default: the system's)")
    ap.add_argument("--flush", action="store_true", help="at the end also record the last whole video frames")
    ap.add_argument("--poll", type=float, default=0.2, help="seconds between looks for the room and its publisher")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    if a.description is None and a.room is None:
        ap.error("give --description or --room")
    if a.verbose:
        import logging
        logging.basicConfig(level=logging.INFO)
        for name in os.environ.get("ZARNU_PEER_DEBUG", "").split(","):
            if name:
                logging.getLogger(name).setLevel(logging.DEBUG)

    quiet_libav()
    sub = Subscriber(a)

    async def run():
        # SIGTERM/SIGINT end the reception early, as if --duration had passed;
        # before media flows they end the run.
        task = asyncio.current_task()
        loop = asyncio.get_running_loop()

        def stop():
            if "started_at" in sub.result:
                sub.done.set()
            else:
                task.cancel()

        for s in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(s, stop)
        await sub.run()

    try:
        asyncio.run(run())
    except asyncio.CancelledError:
        sub.result["errors"].append("stopped before media arrived")
    except Exception as e:  # the result file says what went wrong
        sub.result["errors"].append("%s: %s" % (type(e).__name__, e))
    sub.write()
    r = sub.result
    print("subscriber: room %s feed %s: %d H.264 units, %d decoded, audio max rms %.0f, %d data messages%s"
          % (r.get("room"), r.get("feed"), len(r["units"]), r["video"]["decoded"], r["audio"]["max_rms"],
             len(r["data"]), "" if not r["errors"] else ", errors: " + "; ".join(r["errors"])),
          file=sys.stderr)
    return 0 if r["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
