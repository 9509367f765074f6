#!/usr/bin/python3
"""A stand-in for a UE4 Pixel Streaming application, as a process of its own.

Listens on 127.0.0.1 (--port, 0 for a free one; the port is printed on the
first line of standard output and written to --port-file) for the proxy.
Once the proxy has sent "start streaming" it sends, in the Pixel Streaming
framing (8 ignored bytes, the type byte, a 32-bit little-endian length, the
payload):
  - the access units of an H.264 Annex B file (--h264) as video (type 1)
    at --fps, looped; a key-frame request makes the next unit the file's
    first (an IDR unit with its parameter sets);
  - 16-bit PCM (type 0) of a sine tone in 10 ms blocks, paced with the video
    (--tones: a schedule of tones by stream time, each from its start on,
    the same on every channel or one for the left and one for the right);
  - a data packet (type 4, --data) on SIGUSR1, and every --data-interval
    seconds when that is set; with --data-sizes, packets of those sizes
    (b"size N:" and filler) go just before it.
Stream faults on request: --burst-every N writes, every N units, a stall's
worth of units (--burst-size) in one write; --empty-after-every N adds an
empty video packet after every N-th unit in the same write; --bad-unit HEX
is sent once as a video packet --bad-unit-delay units after SIGUSR1 (its
place, as the number of units sent before it, is logged in "bad_sent").
With --start-gate FILE streaming after "start" waits until FILE exists.
With --units N it stops streaming after N access units and writes the
result.  With --flood S it instead writes the file's units (with PCM in the
stream's proportion) for S seconds as fast as the socket takes them, then
writes the result, with the bytes and units written and the time taken.
Every command the proxy sends is parsed and logged with its time
(time.monotonic, the same clock as the other test peers), and so is each
start of streaming ("stream_starts").  The JSON result
(--result) is written on SIGTERM/SIGINT, at --duration, and on SIGUSR2.
"""

import argparse
import itertools
import json
import math
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h264util  # noqa: E402

TYPE_AUDIO, TYPE_VIDEO, TYPE_DATA = 0, 1, 4
COMMANDS = {0: ("keyframe", 1), 2: ("framerate", 2), 3: ("bitrate", 3), 4: ("start", 1), 5: ("stop", 1)}
JSON_COMMAND = 51


def frame(kind, payload):
    return b"\xa5" * 8 + struct.pack("<BI", kind, len(payload)) + payload


class CommandParser:
    """Cuts the proxy's command stream into commands (they may arrive split or merged)."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            t = self.buf[0]
            if t == JSON_COMMAND:
                if len(self.buf) < 3:
                    break
                n = struct.unpack_from("<H", self.buf, 1)[0]
                size = 3 + 2 * n
            else:
                size = COMMANDS.get(t, ("unknown", 1))[1]
            if len(self.buf) < size:
                break
            out.append(self.buf[:size])
            self.buf = self.buf[size:]
        return out


def sized_payload(size):
    """size bytes that name their size at the start."""
    head = b"size %d:" % size
    return (head + b"x" * size)[:size]


def tone_schedule(text):
    """[(start seconds, [(Hz, dBFS) per channel])], in order of start, from
    START:HZ:DBFS (every channel) or START:HZ:DBFS:HZ:DBFS (left, right);
    a DBFS of -inf is silence."""
    out = []
    for part in text.split(","):
        if part:
            x = [float(v) for v in part.split(":")]
            if len(x) not in (3, 5):
                raise argparse.ArgumentTypeError("a tone is START:HZ:DBFS or START:HZ:DBFS:HZ:DBFS, not %r" % part)
            out.append((x[0], list(zip(x[1::2], x[2::2]))))
    return sorted(out)


def describe(cmd):
    t = cmd[0]
    entry = {"type": t, "hex": cmd.hex()}
    if t == JSON_COMMAND:
        entry["name"] = "json"
        entry["text"] = cmd[3:].decode("utf-16-le", "replace")
    else:
        entry["name"] = COMMANDS.get(t, ("unknown",))[0]
        if t == 2:
            entry["value"] = cmd[1]
        elif t == 3:
            entry["value"] = struct.unpack_from("<H", cmd, 1)[0]
    return entry


class FakeUE4:
    def __init__(self, a):
        self.a = a
        with open(a.h264, "rb") as f:
            self.units = [h264util.join_annexb(u) for u in h264util.split_access_units(f.read())]
        if not self.units:
            raise SystemExit("fake_ue4: no access units in %s" % a.h264)
        self.lock = threading.Lock()
        self.wlock = threading.Lock()
        self.conn = None
        self.streaming = threading.Event()
        self.stop = threading.Event()
        self.keyframe = threading.Event()
        self.send_data = threading.Event()
        self.log = {"port": None, "connections": 0, "disconnects": 0, "commands": [], "sent": [],
                    "data_sent": [], "audio_blocks": 0, "h264": os.path.abspath(a.h264), "errors": [],
                    "empty_sent": 0, "bad_sent": [], "stream_starts": []}
        self.bad_due = None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", a.port))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.log["port"] = self.port

    def note(self, key, entry):
        with self.lock:
            self.log[key].append(entry)

    def serve(self):
        self.listener.settimeout(0.2)
        while not self.stop.is_set():
            try:
                c, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.log["connections"] += 1
            with self.wlock:
                old, self.conn = self.conn, c
            if old is not None:
                old.close()
            threading.Thread(target=self.read, args=(c,), daemon=True).start()

    def read(self, c):
        parser = CommandParser()
        while not self.stop.is_set():
            try:
                data = c.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            now = time.monotonic()
            for cmd in parser.feed(data):
                entry = describe(cmd)
                entry["t"] = now
                self.note("commands", entry)
                if entry["name"] == "start":
                    self.streaming.set()
                elif entry["name"] == "stop":
                    self.streaming.clear()
                elif entry["name"] == "keyframe" and not self.a.no_restart:
                    self.keyframe.set()
        with self.wlock:
            if self.conn is c:
                self.conn = None
                self.streaming.clear()
        with self.lock:
            self.log["disconnects"] += 1
        c.close()

    def write(self, data):
        with self.wlock:
            c = self.conn
            if c is None:
                return False
            try:
                c.sendall(data)
                return True
            except OSError:
                return False

    def pcm_block(self, n):
        import numpy as np

        a = self.a
        per = a.sample_rate // 100
        tones = [(a.tone_hz, a.amplitude)]
        for start, channels in a.tones:
            if n * 0.01 >= start:
                tones = [(hz, 32767.0 * 10.0 ** (dbfs / 20.0)) for hz, dbfs in channels]
        t = (n * per + np.arange(per)) / a.sample_rate
        block = np.empty((per, a.channels), "<i2")
        for c in range(a.channels):
            hz, amplitude = tones[c % len(tones)]
            block[:, c] = np.sin(2 * math.pi * hz * t) * amplitude
        return block.tobytes()

    def source(self):
        a = self.a
        if a.flood:
            return self.flood()
        index, n_video, n_audio, start = 0, 0, 0, None
        next_data = None
        while not self.stop.is_set():
            if not self.streaming.wait(0.1):
                start = None
                continue
            if start is None:
                while a.start_gate and not os.path.exists(a.start_gate) and not self.stop.is_set():
                    time.sleep(0.002)
                start = time.monotonic()
                with self.lock:
                    self.log["stream_starts"].append(start)
                n_video = n_audio = 0
                next_data = start + a.data_interval if a.data_interval > 0 else None
            if self.keyframe.is_set():
                self.keyframe.clear()
                index = 0
            # A burst: a stall in which its units fall due, then one write.
            burst = a.burst_size if a.burst_every and n_video % a.burst_every == a.burst_every - 1 else 1
            if burst > 1:
                self.stop.wait(max(0.0, start + (n_video + burst - 1) / a.fps - time.monotonic()))
            parts, indexes = [], []
            for _ in range(burst):
                parts.append(frame(TYPE_VIDEO, self.units[index]))
                indexes.append(index)
                index = (index + 1) % len(self.units)
                n_video += 1
                if a.empty_after_every and n_video % a.empty_after_every == 0:
                    parts.append(frame(TYPE_VIDEO, b""))
                    with self.lock:
                        self.log["empty_sent"] += 1
                if self.bad_due is not None:
                    self.bad_due -= 1
                    if self.bad_due <= 0:
                        self.bad_due = None
                        parts.append(frame(TYPE_VIDEO, a.bad_unit))
                        with self.lock:
                            self.log["bad_sent"].append(len(self.log["sent"]) + len(indexes))
            began = time.monotonic()
            if self.write(b"".join(parts)):
                for i in indexes:
                    self.note("sent", {"t": began, "index": i})
            if a.units and n_video >= a.units:
                self.streaming.clear()
                self.write_result()
                return
            stream_time = n_video / a.fps
            while not a.no_audio and n_audio * 0.01 < stream_time:
                if self.write(frame(TYPE_AUDIO, self.pcm_block(n_audio))):
                    with self.lock:
                        self.log["audio_blocks"] += 1
                n_audio += 1
            now = time.monotonic()
            if self.send_data.is_set() or (next_data is not None and now >= next_data):
                if self.send_data.is_set() and a.bad_unit:
                    self.bad_due = a.bad_unit_delay
                self.send_data.clear()
                if next_data is not None and now >= next_data:
                    next_data += a.data_interval
                for size in a.data_sizes:
                    sized = sized_payload(size)
                    if self.write(frame(TYPE_DATA, sized)):
                        self.note("data_sent", {"t": now, "size": size, "hex": sized[:16].hex()})
                payload = a.data.encode("utf-8")
                if self.write(frame(TYPE_DATA, payload)):
                    self.note("data_sent", {"t": now, "size": len(payload), "hex": payload.hex()})
            wait = start + stream_time - time.monotonic()
            if wait > 0:
                self.stop.wait(wait)

    def flood(self):
        """Writes the file's units, each followed by the PCM blocks that fall
        in its frame interval, in 1 MB writes for --flood seconds."""
        a = self.a
        parts, ends, n_audio = [], [], 0
        for n, unit in enumerate(self.units, 1):
            parts.append(frame(TYPE_VIDEO, unit))
            while not a.no_audio and n_audio * 0.01 < n / a.fps:
                parts.append(frame(TYPE_AUDIO, self.pcm_block(n_audio)))
                n_audio += 1
            ends.append(len(parts))
        total = list(itertools.accumulate(len(x) for x in parts))
        unit_ends = [total[k - 1] for k in ends]
        blob = memoryview(b"".join(parts))
        chunk = 1 << 20
        while not self.streaming.wait(0.1):
            if self.stop.is_set():
                return
        with self.wlock:
            c = self.conn
        written, start = 0, time.monotonic()
        end = start + a.flood
        try:
            while not self.stop.is_set() and time.monotonic() < end:
                for off in range(0, len(blob), chunk):
                    c.sendall(blob[off:off + chunk])
                    written += min(chunk, len(blob) - off)
                    if time.monotonic() >= end:
                        break
        except (OSError, AttributeError) as e:
            self.note("errors", "flood: %s" % e)
        took = time.monotonic() - start
        loops, rest = divmod(written, len(blob))
        units = loops * len(self.units) + sum(1 for x in unit_ends if x <= rest)
        with self.lock:
            self.log["flood"] = {"t_start": start, "seconds": took, "bytes": written, "units": units}
        self.write_result()

    def write_result(self):
        if not self.a.result:
            return
        with self.lock:
            text = json.dumps(self.log, indent=1)
        tmp = self.a.result + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.a.result)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--h264", required=True, help="H.264 Annex B file to stream")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="file to write the listening port to")
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--sample-rate", type=int, default=48000)
    ap.add_argument("--channels", type=int, default=2)
    ap.add_argument("--tone-hz", type=float, default=440.0)
    ap.add_argument("--amplitude", type=float, default=8000.0)
    ap.add_argument("--tones", type=tone_schedule, default=[],
                    help="comma-separated SECONDS:HZ:DBFS (peak level) or SECONDS:HZ:DBFS:HZ:DBFS (left, right): "
                         "from SECONDS of stream time on, that tone instead of --tone-hz and --amplitude")
    ap.add_argument("--no-audio", action="store_true")
    ap.add_argument("--data", default="ue4 data packet", help="payload of the type-4 data packet")
    ap.add_argument("--data-sizes", type=lambda v: [int(x) for x in v.split(",") if x], default=[],
                    help="comma-separated sizes of data packets sent before each --data packet")
    ap.add_argument("--data-interval", type=float, default=0.0, help="seconds between data packets (0: on SIGUSR1 only)")
    ap.add_argument("--duration", type=float, default=0.0, help="seconds to run (0: until SIGTERM)")
    ap.add_argument("--result", help="JSON log of commands received and units sent")
    ap.add_argument("--units", type=int, default=0, help="stop streaming after this many access units")
    ap.add_argument("--start-gate", help="file whose existence lets streaming begin after \"start\"")
    ap.add_argument("--no-restart", action="store_true",
                    help="log key-frame requests but go on with the file in order")
    ap.add_argument("--flood", type=float, default=0.0,
                    help="seconds to write the units as fast as the socket takes them")
    ap.add_argument("--burst-every", type=int, default=0,
                    help="every this many units, a stall and then --burst-size units in one write")
    ap.add_argument("--burst-size", type=int, default=3)
    ap.add_argument("--empty-after-every", type=int, default=0,
                    help="an empty video packet after every this many units, in the same write")
    ap.add_argument("--bad-unit", type=bytes.fromhex, default=b"",
                    help="hex payload sent once as video --bad-unit-delay units after SIGUSR1")
    ap.add_argument("--bad-unit-delay", type=int, default=30)
    a = ap.parse_args()

    ue4 = FakeUE4(a)
    signal.signal(signal.SIGTERM, lambda *_: ue4.stop.set())
    signal.signal(signal.SIGINT, lambda *_: ue4.stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: ue4.send_data.set())
    signal.signal(signal.SIGUSR2, lambda *_: ue4.write_result())
    if a.port_file:
        with open(a.port_file + ".tmp", "w") as f:
            f.write("%d\n" % ue4.port)
        os.replace(a.port_file + ".tmp", a.port_file)
    print(ue4.port, flush=True)
    threads = [threading.Thread(target=ue4.serve, daemon=True), threading.Thread(target=ue4.source, daemon=True)]
    for t in threads:
        t.start()
    end = time.monotonic() + a.duration if a.duration > 0 else None
    while not ue4.stop.is_set():
        if end is not None and time.monotonic() >= end:
            break
        ue4.stop.wait(0.2)
    ue4.stop.set()
    ue4.listener.close()
    for t in threads:
        t.join(2)
    ue4.write_result()
    return 0


if __name__ == "__main__":
    sys.exit(main())
