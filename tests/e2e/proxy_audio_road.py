#!/usr/bin/python3
"""The audio road: fake UE4 PCM -> velkproxy -> stock Janus -> an aiortc
subscriber, on 127.0.0.1 inside a private network namespace (run it through
tests/peers/netns_run.sh), checking that game audio arrives as it was sent.

Once Janus has the subscriber's WebRTC up, the fake UE4 streams 48 kHz
stereo PCM: a schedule of steady sine tones, each held for a few seconds
(a quiet tone, a step up to a loud one, low ones, one on the left only,
another tone and level on each side).  The subscriber notes each decoded
Opus frame's arrival and level per channel.  Within every tone, each
quarter second of what arrives stays on each channel within TOLERANCE_DB of
the level sent there (below SILENCE_DB where it sent silence): a
microphone's processing (noise suppression, gain control, high-pass filter)
fades a steady tone, moves levels and cuts low tones, Opus's voice mode cuts
low tones too, and a mono encoder mixes the two sides; game audio must get
none of these.  The proxy's output holds no sanitizer report (sanitizer
builds).  Exit status 0 when all hold, 1 otherwise.
"""

import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from proxy_real_road import PEERS, PY, JanusServer, Run, h264util, main, read_json, wait_for  # noqa: E402

ROOM_NAME = "audioroad"
SILENT = (0.0, -math.inf)
# (start in seconds of stream time, (Hz, peak dBFS) on the left, on the
# right): each held until the next one starts, the last for HOLD seconds.
TONES = [(0.0, (440.0, -30.0), (440.0, -30.0)),
         (3.0, (440.0, -6.0), (440.0, -6.0)),
         (6.0, (100.0, -12.0), (100.0, -12.0)),
         (9.0, (60.0, -12.0), (60.0, -12.0)),
         (12.0, (440.0, -12.0), SILENT),
         (15.0, (1000.0, -20.0), (300.0, -10.0))]
HOLD = 3.0
# What Opus keeps of a steady tone's level.
TOLERANCE_DB = 1.5
# What a channel sent silent may carry over from the other one.
SILENCE_DB = -40.0
WINDOW = 0.25
# The start of each tone is left out for the road's latency and Opus's
# settling after the change.
SETTLE = 0.5


def dbfs(rms):
    """The level of a sine with this RMS (16-bit scale) as its peak in dBFS."""
    return 20.0 * math.log10(max(rms, 1e-3) * math.sqrt(2.0) / 32767.0)


def tone_windows(levels, t0, tones, hold):
    """Per tone: (start, end, [(window start, [level in dBFS per channel])]),
    the tone's first SETTLE seconds left out; levels: [arrival time, RMS per
    channel...], t0: when the stream began."""
    out = []
    for k, (start, *_) in enumerate(tones):
        end = tones[k + 1][0] if k + 1 < len(tones) else start + hold
        windows = []
        w = start + SETTLE
        while w + WINDOW <= end + 1e-9:
            frames = [f for f in levels if t0 + w <= f[0] < t0 + w + WINDOW]
            if frames:
                windows.append((w, [dbfs(math.sqrt(sum(f[c] ** 2 for f in frames) / len(frames)))
                                    for c in range(1, len(frames[0]))]))
            w += WINDOW
        out.append((start, end, windows))
    return out


def level_fault(sent, got):
    """Why a channel's level got for one sent (dBFS) is wrong, or None."""
    if sent == -math.inf:
        return None if got < SILENCE_DB else "carries %.1f dBFS of the other channel" % got
    return None if abs(got - sent) <= TOLERANCE_DB else "arrived at %.1f dBFS" % got


class AudioRun(Run):
    tones = TONES
    hold = HOLD

    def run(self):
        stream = self.path("ue4.264")
        h264util.make_test_stream(stream, width=320, height=180, frames=30, keyint=30, bitrate_kbps=300)
        janus = JanusServer(self.path("janus"))
        janus.start()
        try:
            self.drive(stream, janus)
        finally:
            janus.stop()
            self.stop_all()
        self.check()

    def drive(self, stream, janus):
        port_file, up = self.path("ue4.port"), self.path("subscriber.up")
        seconds = self.tones[-1][0] + self.hold
        self.spawn("fake_ue4", [PY, os.path.join(PEERS, "fake_ue4.py"), "--h264", stream,
                                "--port-file", port_file, "--start-gate", up,
                                "--tones", ",".join("%g:%g:%g:%g:%g" % (t[0], *t[1], *t[2]) for t in self.tones),
                                "--result", self.path("ue4.json")])
        ue4_port = wait_for(lambda: os.path.exists(port_file) and int(open(port_file).read()), 10)
        if not ue4_port:
            raise RuntimeError("fake UE4 did not start")
        self.spawn("proxy", [self.a.proxy, "-UE4=127.0.0.1:%d" % ue4_port, "-RTC=%s" % janus.url,
                             "-ROOMNAME=%s" % ROOM_NAME, "-UID=4343"])
        sub = self.spawn("subscriber", [
            PY, os.path.join(PEERS, "aiortc_subscriber.py"), "--url", janus.url,
            "--description", ROOM_NAME + " VELKProxy", "--result", self.path("subscriber.json"),
            "--up-file", up, "--audio-levels", "--no-decode",
            "--duration", "%g" % (seconds + 3.0), "--timeout", "60"])
        sub.wait(90)
        ue4 = self.procs["fake_ue4"]
        ue4.terminate()
        ue4.wait(10)

    def check(self):
        self.check_sanitizer_report()
        got, ue4 = read_json(self.path("subscriber.json")), read_json(self.path("ue4.json"))
        if not got or not ue4 or not ue4["stream_starts"]:
            self.fail("missing results (subscriber %s, fake UE4 %s)" % (bool(got), bool(ue4)))
            return
        if got["errors"]:
            self.fail("subscriber errors: %s" % "; ".join(got["errors"]))
        levels = got["audio"]["levels"]
        print("audio road: %d Opus frames, %s channels" % (len(levels), got["audio"]["channels"]))
        if got["audio"]["channels"] != 2:
            self.fail("the subscriber decoded %s channels, not 2" % got["audio"]["channels"])
            return
        measured = tone_windows(levels, ue4["stream_starts"][-1], self.tones, self.hold)
        for (start, *sides), (_, end, windows) in zip(self.tones, measured):
            if len(windows) < (end - start - SETTLE) / WINDOW / 2:
                self.fail("only %d quarter seconds of the tones from %g s arrived" % (len(windows), start))
            for c, (hz, sent) in enumerate(sides):
                what = "the %s channel's %g Hz at %g dBFS from %g s" % (("left", "right")[c], hz, sent, start)
                if sent == -math.inf:
                    what = "the %s channel's silence from %g s" % (("left", "right")[c], start)
                got = [v[c] for _, v in windows]
                print("audio road: %s: received %s" % (what, " ".join("%.1f" % v for v in got)))
                for (w, _), v in zip(windows, got):
                    fault = level_fault(sent, v)
                    if fault:
                        self.fail("%s %s %.2f s after it began" % (what, fault, w - start))
                        break


if __name__ == "__main__":
    sys.exit(main(AudioRun, "zarnu-audioroad-"))
