#!/usr/bin/python3
"""The real road: fake UE4 application -> velkproxy -> stock Janus -> an
independent aiortc subscriber, all on 127.0.0.1 inside a private network
namespace (run it through tests/peers/netns_run.sh).

The fake UE4 streams x264-made baseline H.264 (made here, with access unit
delimiters and an SPS with a VUI), PCM and, once the subscriber can receive
it, one type-4 data packet.  Its video has the faults a real link shows:
every 20 units a stall and then three units in one write, an empty video
packet after every 25th unit, and once the 20-byte payload that used to
abort the proxy.  Checks:
  - from the subscriber's first IDR on, every access unit the fake UE4 sent
    arrives, in order, byte for byte (SPS, PPS and AUD included), none
    missing, at least 60 of them; the 20-byte payload among them is dropped
    with one log line (so are the empty packets) and never arrives;
  - video packets are larger than the engine's own 1200-byte ones, and no
    larger than 1300 bytes;
  - the fake UE4 received "start" (the proxy says it waited until its video
    path carried frames), and a key-frame request after the
    subscriber joined;
  - Opus audio with energy arrives;
  - the data packet arrives on the data channel, unchanged; before it, a
    packet one byte over the channel's limit (64 KiB with Janus) is dropped
    with a log line and one a byte under it arrives: the channel stays open;
  - "/health/v1" reports the room and UE4 links connected and video and
    audio publishing;
  - stopping Janus ends the proxy;
  - the proxy's output holds no sanitizer report (sanitizer builds).
Exit status 0 when all hold, 1 otherwise.  Work files are kept on failure
(or with ZARNU_KEEP_TMP set).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")
sys.path.insert(0, PEERS)
import h264util  # noqa: E402
from janus_up import JanusServer, free_port, stop_pid  # noqa: E402
from proxy_health import get_health, links_up_and_publishing as health_ok  # noqa: E402
from waiting import read_json, wait_for  # noqa: E402

PY = "/usr/bin/python3"
MIN_RUN = 60
# NAL units: an IDR, a single 00 byte, an AUD, a slice behind a 3-byte start
# code. The engine's key-frame rewrite once made an empty NAL unit of it.
BAD_UNIT = "00000165880000010000000001091000000141" + "9a"
ROOM_NAME = "realroad"
DATA = "ue4 data \u00e9 1234"
# Janus's data channels keep the SCTP default message limit.
DATA_LIMIT = 65536
DATA_SIZES = [DATA_LIMIT + 1, DATA_LIMIT - 1]
# The engine's own video packets are at most 1200 bytes; the proxy's may be
# 1300 (they still fit a tunnel on the way to a subscriber). An RTP header
# takes 12 bytes at least.
VIDEO_PACKET = 1200
PROXY_VIDEO_PACKET = 1300
RTP_HEADER = 12
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer reports.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|: runtime error: ")


class Run:
    def __init__(self, a, work):
        self.a = a
        self.work = work
        self.procs = {}
        self.failures = []

    def path(self, name):
        return os.path.join(self.work, name)

    def spawn(self, name, cmd):
        log = open(self.path(name + ".log"), "wb")
        self.procs[name] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT)
        log.close()
        return self.procs[name]

    def fail(self, text):
        print("FAIL: " + text)
        self.failures.append(text)

    def stop_all(self):
        for p in reversed(list(self.procs.values())):
            stop_pid(p.pid, 10, p)

    def run(self):
        stream = self.path("ue4.264")
        # One IDR unit per loop (8 s): the key frames the subscriber sees
        # come from its own requests, which the proxy must pass on to UE4.
        units = h264util.make_test_stream(stream, width=640, height=360, frames=240, keyint=240,
                                          bitrate_kbps=900, profile="baseline",
                                          extra_args=("--aud", "--colorprim", "bt709", "--transfer", "bt709",
                                                      "--colormatrix", "bt709"))
        sps = [n for n in units[0] if h264util.nal_type(n) == 7]
        if not (sps and h264util.sps_has_vui(sps[0]) and all(h264util.nal_type(u[0]) == 9 for u in units)):
            raise RuntimeError("the test stream lacks an SPS with a VUI or an AUD in every unit")
        janus = JanusServer(self.path("janus"))
        janus.start()
        try:
            self.drive(units, stream, janus)
        finally:
            janus.stop()
            self.stop_all()
        self.check(units)

    def drive(self, units, stream, janus):
        a = self.a
        port_file = self.path("ue4.port")
        self.spawn("fake_ue4", [PY, os.path.join(PEERS, "fake_ue4.py"), "--h264", stream,
                                "--port-file", port_file, "--data", DATA,
                                "--data-sizes", ",".join(str(n) for n in DATA_SIZES),
                                "--burst-every", "20", "--burst-size", "3", "--empty-after-every", "25",
                                "--bad-unit", BAD_UNIT, "--bad-unit-delay", "30",
                                "--result", self.path("ue4.json")])
        ue4_port = wait_for(lambda: os.path.exists(port_file) and int(open(port_file).read()), 10)
        if not ue4_port:
            raise RuntimeError("fake UE4 did not start")
        self.health_port = free_port()
        self.spawn("proxy", [a.proxy, "-UE4=127.0.0.1:%d" % ue4_port, "-RTC=%s" % janus.url,
                             "-ROOMNAME=%s" % ROOM_NAME, "-UID=4242", "-DATACHANNEL",
                             "-HEALTHY_SERVER_PORT=127.0.0.1:%d" % self.health_port])
        ready = self.path("subscriber.ready")
        sub = self.spawn("subscriber", [
            PY, os.path.join(PEERS, "aiortc_subscriber.py"), "--url", janus.url,
            "--description", ROOM_NAME + " VELKProxy", "--annexb", self.path("received.264"),
            "--result", self.path("subscriber.json"), "--ready-file", ready,
            "--until-frames", "150", "--until-audio", "50", "--until-data", str(1 + sum(n <= DATA_LIMIT for n in DATA_SIZES)),
            "--pli-count", "3", "--pli-interval", "1.5",
            "--duration", "30", "--timeout", "60"])
        ue4 = self.procs["fake_ue4"]
        # One data packet (and 30 units later the bad unit), once the
        # subscriber can receive it.
        if wait_for(lambda: os.path.exists(ready) or sub.poll() is not None, 45):
            if os.path.exists(ready):
                ue4.send_signal(signal.SIGUSR1)
        self.health = wait_for(lambda: (lambda h: h if health_ok(h) else None)(get_health(self.health_port)), 15)
        if not self.health:
            self.health = get_health(self.health_port)
        try:
            sub.wait(70)
        except subprocess.TimeoutExpired:
            sub.kill()
            sub.wait()
        proxy = self.procs["proxy"]
        if proxy.poll() is not None:
            self.fail("the proxy ended early with status %s" % proxy.returncode)
            return
        # Stopping Janus must end the proxy.
        stopped_at = time.monotonic()
        janus.stop()
        try:
            self.proxy_status = proxy.wait(a.proxy_exit_timeout)
            print("real road: proxy ended %.1f s after Janus stopped, status %d"
                  % (time.monotonic() - stopped_at, self.proxy_status))
        except subprocess.TimeoutExpired:
            self.fail("the proxy still runs %.0f s after Janus stopped" % a.proxy_exit_timeout)
        stop_pid(ue4.pid, 10, ue4)

    def proxy_log(self):
        try:
            with open(self.path("proxy.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def check_data_limit(self, got):
        """Over the limit: dropped with a log line; under it, and after it: delivered."""
        sizes = [d.get("size", len(d["hex"]) // 2) for d in got["data"]]
        print("real road: data messages of %s bytes arrived" % sizes)
        log = self.proxy_log()
        for n in DATA_SIZES:
            prefix = (b"size %d:" % n).hex()
            arrived = [d for d in got["data"] if d["hex"].startswith(prefix)]
            if n > DATA_LIMIT:
                if arrived:
                    self.fail("a data packet of %d bytes, over the limit, arrived" % n)
                if "data message of %d bytes dropped" % n not in log:
                    self.fail("no log line for the dropped %d-byte data packet" % n)
            elif len(arrived) != 1 or arrived[0].get("size", n) != n:
                self.fail("the %d-byte data packet did not arrive whole (got %s)" % (n, sizes))

    def check_units(self, got, ue4, units):
        """From the subscriber's first IDR on: what UE4 sent, all of it, unchanged."""
        sent = [units[e["index"]] for e in ue4["sent"]]
        received = h264util.load_received(got) if got.get("annexb") and got["units"] else []
        first = next((i for i, u in enumerate(received) if h264util.is_idr(u)), None)
        if first is None:
            self.fail("no IDR access unit reached the subscriber (%d units)" % len(received))
            return
        got_keys = [h264util.au_key(u) for u in received[first:]]
        sent_keys = [h264util.au_key(u) for u in sent]
        # Key-frame requests restart the file, so its IDR unit was sent more
        # than once: take the place where the whole tail matches best.
        n, j = 0, -1
        for start in (k for k, key in enumerate(sent_keys) if key == got_keys[0]):
            m = 0
            while m < len(got_keys) and start + m < len(sent_keys) and got_keys[m] == sent_keys[start + m]:
                m += 1
            if m > n:
                n, j = m, start
        print("real road: fake UE4 sent %d units (%d empty packets, bad unit after %s), subscriber got %d, "
              "%d from its first IDR on, %d of them as sent"
              % (len(sent), ue4["empty_sent"], ue4["bad_sent"], len(received), len(got_keys), n))
        if n < len(got_keys):
            self.fail("from the subscriber's first IDR on, unit %d of %d differs from what UE4 sent next "
                      "(or one is missing)" % (n, len(got_keys)))
        if len(got_keys) < MIN_RUN:
            self.fail("only %d units from the subscriber's first IDR on, want >= %d" % (len(got_keys), MIN_RUN))
        if not ue4["bad_sent"] or not all(j < b < j + n for b in ue4["bad_sent"]):
            self.fail("the bad unit was not sent inside the checked run (sent after %s, run %d..%d)"
                      % (ue4["bad_sent"], j, j + n))
        log = self.proxy_log()
        if "ready after" not in log:
            self.fail("\"start\" did not wait for the video path to carry frames")
        if log.count("access unit of 20 bytes dropped") != 1:
            self.fail("want one log line for the dropped 20-byte unit, got %d"
                      % log.count("access unit of 20 bytes dropped"))
        if not 0 < log.count("empty access unit dropped") <= ue4["empty_sent"]:
            self.fail("want a log line for each empty video packet (%d sent), got %d"
                      % (ue4["empty_sent"], log.count("empty access unit dropped")))

    def check_sanitizer_report(self):
        report = SANITIZER_REPORT.search(self.proxy_log())
        if report:
            self.fail("the proxy's output holds a sanitizer report (%s)" % report.group(0))

    def check(self, units):
        self.check_sanitizer_report()
        got = read_json(self.path("subscriber.json"))
        ue4 = read_json(self.path("ue4.json"))
        if not got or not ue4:
            self.fail("missing results (subscriber %s, fake UE4 %s)" % (bool(got), bool(ue4)))
            return
        if got["errors"]:
            self.fail("subscriber errors: %s" % "; ".join(got["errors"]))

        self.check_units(got, ue4, units)
        largest = got.get("video_payload_max", 0)
        print("real road: largest H.264 RTP payload %d bytes" % largest)
        if not VIDEO_PACKET - RTP_HEADER < largest <= PROXY_VIDEO_PACKET - RTP_HEADER:
            self.fail("the largest H.264 RTP payload is %d bytes: want more than a %d-byte packet carries, "
                      "at most what a %d-byte one does" % (largest, VIDEO_PACKET, PROXY_VIDEO_PACKET))

        names = [(c["name"], c["t"]) for c in ue4["commands"]]
        if not any(n == "start" for n, _ in names):
            self.fail("the fake UE4 never received start (commands: %s)" % [n for n, _ in names])
        joined = got.get("joined_at")
        if joined is None or not any(n == "keyframe" and t >= joined for n, t in names):
            self.fail("no key-frame request after the subscriber joined (joined %s, key frames at %s)"
                      % (joined, [t for n, t in names if n == "keyframe"]))

        au = got["audio"]
        print("real road: audio %d frames, %d with energy, rms %.0f" % (au["frames"], au["energetic_frames"], au["rms"]))
        if au["energetic_frames"] < 50:
            self.fail("Opus audio without energy: %s" % au)
        audio_codecs = [line.split()[1] for line in got.get("answer_sdp", "").splitlines()
                        if line.startswith("a=rtpmap:") and "/48000/2" in line]
        if not any(c.lower().startswith("opus/") for c in audio_codecs):
            self.fail("the audio is not Opus (answered %s)" % audio_codecs)

        want = DATA.encode("utf-8").hex()
        if not ue4["data_sent"]:
            self.fail("the data packet was never sent (the subscriber never became ready)")
        elif not any(d["hex"] == want for d in got["data"]):
            self.fail("the data packet did not arrive unchanged (got %s)" % [d["hex"][:40] for d in got["data"]])
        self.check_data_limit(got)

        h = self.health
        print("real road: health %s" % json.dumps(h, sort_keys=True))
        if not health_ok(h):
            self.fail("/health/v1 does not report links connected and publishing: %s" % h)


def main(run_class=Run, prefix="zarnu-realroad-"):
    """Runs run_class in a work folder of its own and reports as above (the
    scripts that drive other roads through Run use this too)."""
    ap = argparse.ArgumentParser(description=sys.modules[run_class.__module__].__doc__.splitlines()[0])
    ap.add_argument("--proxy", default=os.path.join(os.environ.get("ZARNU_BIN_DIR", "build"), "velkproxy"))
    ap.add_argument("--proxy-exit-timeout", type=float, default=30.0)
    a = ap.parse_args()
    if not os.access(a.proxy, os.X_OK):
        print("no proxy executable at %s" % a.proxy)
        return 1
    work = tempfile.mkdtemp(prefix=prefix)
    r = run_class(a, work)
    try:
        r.run()
    except Exception as e:
        r.fail("%s: %s" % (type(e).__name__, e))
    if r.failures or os.environ.get("ZARNU_KEEP_TMP"):
        print("work files kept in %s" % work)
        log = r.path("proxy.log")
        if r.failures and os.path.exists(log):
            with open(log, "rb") as f:
                tail = f.read()[-4000:].decode("utf-8", "replace")
            print("---- end of the proxy's output ----\n" + tail)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if r.failures else 0


if __name__ == "__main__":
    sys.exit(main())
