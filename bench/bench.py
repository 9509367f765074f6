#!/usr/bin/python3
"""Video road benchmark: velkproxy against aiortc publishing the same file
into the same stock Janus, each watched by the same aiortc subscriber.
bench/run starts this inside a private network namespace (all on 127.0.0.1).

A 1920x1080 60 fps ~10 Mbit/s constrained-baseline x264 stream with AUDs
and VUI is made once and cached.  Each round runs, in alternating order:
  proxy:  fake_ue4 (the stream, 48 kHz stereo PCM, a data packet every 5 s)
          -> velkproxy (table row 0 = the stream) -> Janus -> subscriber
  aiortc: aiortc_publisher (the same units, paced alike) -> Janus -> subscriber
and then the UE4-link case: fake_ue4 writing the stream as fast as the
socket takes it into velkproxy, and into ue4_reader.py (the least a peer
can do with that link) for comparison; the writer is Python too, so the
reader's figure is a floor of what the link carries, not its ceiling.
"""

import argparse
import asyncio
import collections
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PEERS = os.path.join(TOP, "tests", "peers")
sys.path.insert(0, PEERS)
import h264util  # noqa: E402
import janus_client as jc  # noqa: E402
from janus_up import JanusServer  # noqa: E402
from waiting import read_json, wait_for  # noqa: E402

PY = "/usr/bin/python3"
WIDTH, HEIGHT, FPS, KBPS = 1920, 1080, 60, 10000
DRC = "0:%d:%dx%d:%d" % (KBPS, WIDTH, HEIGHT, FPS)
DRAIN = 2.0  # seconds the road gets after the last unit before it is stopped
RSS_LIMIT = 4 << 30  # a flooded process above this is killed, to spare the machine
TICK = os.sysconf("SC_CLK_TCK")

TARGETS = {"p99_ms": 20.0, "cpu_ratio": 1.0, "rss_mb": 60.0, "link_mbps": 1000.0}


def say(text):
    print("bench: " + text, flush=True)


# -- the stream ------------------------------------------------------------

def vcl_key(au):
    return h264util.au_key([n for n in au if h264util.nal_type(n) in (1, 5)])


def cached_stream(cache, frames):
    """The x264 stream of `frames` access units, made on first use."""
    path = os.path.join(cache, "x264-%dx%d-%dfps-%dk-aud-%d.264" % (WIDTH, HEIGHT, FPS, KBPS, frames))
    if not os.path.exists(path):
        os.makedirs(cache, exist_ok=True)
        say("making %s (once; about a minute)" % path)
        tmp = path + ".tmp"
        h264util.make_test_stream(tmp, WIDTH, HEIGHT, frames, FPS, keyint=2 * FPS, bitrate_kbps=KBPS,
                                  grain=48, extra_args=["--aud", "--vbv-maxrate", str(KBPS),
                                                        "--vbv-bufsize", str(KBPS // 2)])
        os.replace(tmp, path)
    with open(path, "rb") as f:
        units = h264util.split_access_units(f.read())
    sps = [n for u in units for n in u if h264util.nal_type(n) == 7]
    problems = [text for bad, text in [
        (len(units) != frames, "%d access units, not %d" % (len(units), frames)),
        (any(h264util.nal_type(u[0]) != 9 for u in units), "an access unit without AUD"),
        (not sps or sps[0][1:2] != b"\x42" or not sps[0][2] & 0x40, "not constrained baseline"),
        (not all(h264util.sps_has_vui(s) for s in sps), "an SPS without VUI"),
        (len({h264util.au_key(u) for u in units}) != len(units), "repeated access units")] if bad]
    if problems:
        raise SystemExit("bench: %s: %s; delete it to make it again" % (path, ", ".join(problems)))
    return path, units


# -- processes and their CPU ------------------------------------------------

def proc_sample(pid):
    """(utime + stime in seconds, resident bytes, peak resident bytes) of a
    live process, or None.  The peak is VmHWM: a child's ru_maxrss would also
    count the harness, whose memory it shared until exec."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        kb = [int(status[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")]
    except (OSError, IndexError, ValueError, KeyError):
        return None
    return ((int(fields[11]) + int(fields[12])) / TICK, *kb)


class Sampler(threading.Thread):
    """Samples the CPU time of the watched processes every 50 ms, so that the
    CPU spent between any two moments can be read afterwards."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.pids, self.series, self.rss, self.hwm = {}, {}, {}, {}
        self.halt = threading.Event()

    def watch(self, name, pid):
        with self.lock:
            self.pids[name] = pid
            self.series[name] = []
            self.rss[name] = self.hwm[name] = 0

    def run(self):
        while not self.halt.wait(0.05):
            with self.lock:
                watched = list(self.pids.items())
            for name, pid in watched:
                s = proc_sample(pid)
                if s is not None:
                    with self.lock:
                        self.series[name].append((time.monotonic(), s[0]))
                        self.rss[name], self.hwm[name] = s[1], s[2]

    def cpu_at(self, name, t):
        with self.lock:
            pts = list(self.series.get(name, ()))
        if not pts:
            return None
        if t <= pts[0][0]:
            return pts[0][1]
        for (t0, c0), (t1, c1) in zip(pts, pts[1:]):
            if t <= t1:
                return c0 + (c1 - c0) * (t - t0) / (t1 - t0)
        return pts[-1][1]

    def cpu_rate(self, name, t0, t1):
        """CPU seconds per second between t0 and t1."""
        a, b = self.cpu_at(name, t0), self.cpu_at(name, t1)
        return None if a is None or b is None or t1 <= t0 else (b - a) / (t1 - t0)


class Procs:
    """The processes of one road, each logging into its own file."""

    def __init__(self, folder):
        self.folder = folder
        self.procs = {}

    def path(self, name):
        return os.path.join(self.folder, name)

    def spawn(self, name, cmd):
        with open(self.path(name + ".log"), "wb") as log:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        self.procs[name] = p
        return p

    def alive(self, name):
        return self.procs[name].returncode is None and self.poll(name) is None

    def poll(self, name):
        p = self.procs[name]
        if p.returncode is None:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                p.returncode, p.rusage = os.waitstatus_to_exitcode(status), ru
        return p.returncode

    def reap(self, name, timeout=15.0, sig=signal.SIGTERM):
        """Stops the process (sig, then SIGKILL after timeout); returns its
        resource usage (the CPU time of its whole life)."""
        p = self.procs[name]
        if self.poll(name) is None and sig is not None:
            os.kill(p.pid, sig)
        deadline = time.monotonic() + timeout
        while self.poll(name) is None:
            if time.monotonic() > deadline:
                os.kill(p.pid, signal.SIGKILL)
                _, status, ru = os.wait4(p.pid, 0)
                p.returncode, p.rusage = os.waitstatus_to_exitcode(status), ru
                break
            time.sleep(0.02)
        return p.rusage

    def stop_all(self):
        for name in self.procs:
            if self.poll(name) is None:
                self.reap(name, 5.0)


def udp_drops():
    """Datagrams this namespace dropped for want of socket buffer room."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def write_profile(data, pid, path, top=25):
    """The samples of one process by thread, by object file and by function."""
    out = subprocess.run(["perf", "script", "-i", data, "--pid", str(pid), "-F", "comm,ip,sym,dso"],
                         capture_output=True, text=True).stdout
    sums = [collections.Counter() for _ in range(3)]
    for line in out.splitlines():
        m = re.match(r"\s*(.*?)\s+[0-9a-f]+\s+(.*?)\s+\(([^()\s]*)\)$", line)
        if m:
            for c, key in zip(sums, (m.group(1), os.path.basename(m.group(3)), m.group(2)[:110])):
                c[key] += 1
    n = sum(sums[0].values()) or 1
    with open(path, "w") as f:
        f.write("%d samples of process %d\n" % (n, pid))
        for title, c in zip(("thread", "object", "function"), sums):
            f.write("\nby %s:\n" % title)
            f.writelines("%6.1f%%  %s\n" % (100.0 * k / n, name) for name, k in c.most_common(top))


async def create_room(url, description):
    """A room made as the proxy makes its own (the configured one caps the bitrate)."""
    session = await jc.JanusSession(url).connect()
    try:
        handle = await session.attach()
        reply = await handle.message({"request": "create", "description": description, "publishers": 10000,
                                      "is_private": False, "videocodec": "h264"}, wait_event=False)
        return reply["plugindata"]["data"]["room"]
    finally:
        await session.close()


# -- one road ---------------------------------------------------------------

class Bench:
    def __init__(self, a, work, janus, stream, units):
        self.a, self.work, self.janus = a, work, janus
        self.stream, self.units = stream, units
        self.n = a.seconds * FPS
        self.sampler = Sampler()
        self.sampler.start()
        self.sampler.watch("janus", janus.proc.pid)
        self.full = {h264util.au_key(u): i for i, u in enumerate(units)}
        self.vcl = {vcl_key(u): i for i, u in enumerate(units)}

    def folder(self, tag):
        d = os.path.join(self.work, tag)
        os.makedirs(d, exist_ok=True)
        return d

    def subscriber(self, ps, room_args):
        return ps.spawn("subscriber", [
            PY, os.path.join(PEERS, "aiortc_subscriber.py"), "--url", self.janus.url, *room_args,
            "--no-decode", "--rtp-times", "--flush", "--jitter-packets", "2048", "--receive-buffer", str(8 << 20),
            "--poll", "0.01", "--up-file", ps.path("subscriber.up"), "--duration", "1e6",
            "--timeout", str(self.a.seconds + 120),
            "--result", ps.path("subscriber.json"), "--annexb", ps.path("received.264")])

    def gate(self, ps):
        """Media begins once the subscriber is in, unless --no-gate."""
        return [] if self.a.no_gate else ["--start-gate", ps.path("subscriber.up")]

    def fake_ue4(self, ps, *extra):
        ps.spawn("fake_ue4", [PY, os.path.join(PEERS, "fake_ue4.py"), "--h264", self.stream, "--fps", str(FPS),
                              "--port-file", ps.path("ue4.port"), "--result", ps.path("ue4.json"), *extra])
        port = wait_for(lambda: read_json(ps.path("ue4.port")), 15)
        if not port:
            raise RuntimeError("fake_ue4 did not start; see %s" % ps.path("fake_ue4.log"))
        return port

    def proxy(self, ps, ue4_port, room):
        p = ps.spawn("proxy", [self.a.proxy, "-UE4=127.0.0.1:%d" % ue4_port, "-RTC=%s" % self.janus.url,
                               "-ROOMNAME=%s" % room, "-DATACHANNEL", "-UE4_DRC=%s" % DRC])
        self.sampler.watch("road", p.pid)
        if self.a.perf:
            # The whole machine, so that threads the proxy starts later are in it too.
            ps.spawn("perf", ["perf", "record", "-a", "-F", "499", "-o", ps.path("perf.data")])
        return p

    def stop_proxy(self, ps):
        """Stops the proxy (and its profile, summed up in perf.txt); returns
        its resource usage."""
        if "perf" in ps.procs:
            ps.reap("perf", 20.0, signal.SIGINT)
            write_profile(ps.path("perf.data"), ps.procs["proxy"].pid, ps.path("perf.txt"))
        return ps.reap("proxy", 20.0)

    def run_proxy(self, tag):
        ps = Procs(self.folder(tag))
        drops = udp_drops()
        try:
            port = self.fake_ue4(ps, "--units", str(self.n), "--no-restart", "--data-interval", "5",
                                 *self.gate(ps))
            self.subscriber(ps, ["--description", tag + " VELKProxy"])
            self.proxy(ps, port, tag)
            done = wait_for(lambda: read_json(ps.path("ue4.json")) or not ps.alive("proxy"),
                            self.a.seconds + 60, 0.1)
            errors = []
            if isinstance(done, dict):
                time.sleep(DRAIN)
            else:
                errors.append("the proxy %s before the stream ended" % ("ended" if done else "stalled"))
            ps.reap("subscriber")
            ru = self.stop_proxy(ps)
            ps.reap("fake_ue4")  # which writes its result now if it had not
            sent = (read_json(ps.path("ue4.json")) or {}).get("sent", [])
            return self.measure(ps, "proxy", sent, ru, drops, errors)
        finally:
            ps.stop_all()

    def run_aiortc(self, tag):
        ps = Procs(self.folder(tag))
        drops = udp_drops()
        try:
            room = asyncio.run(create_room(self.janus.url, tag))
            self.subscriber(ps, ["--room", str(room)])
            p = ps.spawn("publisher", [
                PY, os.path.join(PEERS, "aiortc_publisher.py"), "--url", self.janus.url, "--room", str(room),
                "--h264", self.stream, "--fps", str(FPS), "--units", str(self.n), "--linger", str(DRAIN),
                "--data-interval", "5", "--duration", str(self.a.seconds + 60), *self.gate(ps),
                "--result", ps.path("publisher.json")])
            self.sampler.watch("road", p.pid)
            wait_for(lambda: ps.poll("publisher") is not None, self.a.seconds + 90, 0.1)
            ps.reap("subscriber")
            ru = ps.reap("publisher")
            result = read_json(ps.path("publisher.json")) or {"sent": [], "errors": ["no result"]}
            return self.measure(ps, "aiortc", result["sent"], ru, drops, result.get("errors"))
        finally:
            ps.stop_all()

    def measure(self, ps, road, sent, ru, drops, errors=None):
        """The row of one road: CPU, memory, units and latency."""
        sub = read_json(ps.path("subscriber.json")) or {"units": [], "errors": ["no result"]}
        row = {"road": road, "folder": ps.folder, "sent": len(sent), "load": os.getloadavg()[0],
               "udp_drops": udp_drops() - drops,
               "exit": ps.procs["proxy" if road == "proxy" else "publisher"].returncode,
               "errors": (errors or []) + sub.get("errors", []),
               "life_cpu_s": ru.ru_utime + ru.ru_stime, "rss_mb": self.sampler.hwm["road"] / 2 ** 20}
        if not sent:
            return row
        t0, t1 = sent[0]["t"], sent[-1]["t"] + 1.0 / FPS
        span = t1 - t0
        row["cpu"] = self.sampler.cpu_rate("road", t0, t1)
        row["cpu_steady"] = self.sampler.cpu_rate("road", t0 + 0.25 * span, t0 + 0.9 * span)
        row["janus_cpu"] = self.sampler.cpu_rate("janus", t0 + 0.25 * span, t0 + 0.9 * span)

        sent_at = {}
        for e in sent:
            sent_at.setdefault(e["index"], e["t"])
        rtp = {f[0]: f[1:] for f in sub.get("rtp_frames", [])}
        got, gotset, same, late, late_first = [], set(), set(), [], []
        altered = collections.Counter()
        dups = damaged = 0
        received = h264util.load_received(sub) if sub.get("annexb") and sub["units"] else []
        for au, entry in zip(received, sub["units"]):
            i = self.vcl.get(vcl_key(au))
            if i is None or i not in sent_at:
                damaged += 1
                continue
            if i in gotset:
                dups += 1
                continue
            got.append(i)
            gotset.add(i)
            if self.full.get(h264util.au_key(au)) == i:
                same.add(i)
            else:
                for n in self.units[i]:
                    if n not in au:
                        altered[h264util.nal_type(n)] += 1
            f = rtp.get(entry["ts"])
            if f:
                late.append(1000 * (f[1] - sent_at[i]))
                late_first.append(1000 * (f[0] - sent_at[i]))
        order = sorted(sent_at)
        lost = [i for i in order if i not in gotset]
        first = min(gotset) if gotset else None
        last = max(gotset) if gotset else None
        row.update(received=len(got), identical=len(same), lost=len(lost),
                   lost_head=sum(1 for i in lost if first is None or i < first),
                   lost_tail=sum(1 for i in lost if last is not None and i > last),
                   out_of_order=sum(1 for x, y in zip(got, got[1:]) if y < x),
                   duplicates=dups, damaged=damaged, altered_nal_types=dict(altered))
        if len(same) == len(sent_at) and not damaged and received:
            os.unlink(sub["annexb"])  # nothing in it to look into; it is the bulk of the folder
        if late:
            q = statistics.quantiles(late, n=100, method="inclusive")
            row.update(p50_ms=statistics.median(late), p99_ms=q[98],
                       first_packet_p50_ms=statistics.median(late_first))
        return row

    # -- the UE4 link --------------------------------------------------------

    def run_flood(self, tag, road):
        ps = Procs(self.folder(tag))
        try:
            port = self.fake_ue4(ps, "--flood", str(self.a.flood))
            self.sampler.watch("writer", ps.procs["fake_ue4"].pid)
            if road == "proxy":
                self.proxy(ps, port, tag)
                name = "proxy"
            else:
                p = ps.spawn("reader", [PY, os.path.join(HERE, "ue4_reader.py"), "--port", str(port)])
                self.sampler.watch("road", p.pid)
                name = "reader"
            peak = [0]

            def finished():
                peak[0] = max(peak[0], self.sampler.rss.get("road", 0))
                if peak[0] > RSS_LIMIT:
                    ps.reap(name, 0, signal.SIGKILL)
                return read_json(ps.path("ue4.json")) or not ps.alive(name)

            wait_for(finished, self.a.flood + 60, 0.05)
            if road == "proxy":
                self.stop_proxy(ps)
            else:
                ps.reap(name, 20.0)
            ps.reap("fake_ue4")
            fl = (read_json(ps.path("ue4.json")) or {}).get("flood")
            row = {"road": road, "folder": ps.folder, "exit": ps.procs[name].returncode,
                   "rss_mb": self.sampler.hwm["road"] / 2 ** 20, "load": os.getloadavg()[0],
                   "killed_for_memory": peak[0] > RSS_LIMIT}
            if fl and fl["seconds"] > 0:
                span = (fl["t_start"], fl["t_start"] + fl["seconds"])
                row.update(mbps=fl["bytes"] / fl["seconds"] / 1e6, units=fl["units"],
                           cpu=self.sampler.cpu_rate("road", *span),
                           writer_cpu=self.sampler.cpu_rate("writer", *span))
                row["cpu_s_per_gb"] = row["cpu"] * fl["seconds"] / (fl["bytes"] / 1e9) if row["cpu"] else None
            return row
        finally:
            ps.stop_all()


# -- the report -------------------------------------------------------------

def med(rows, key):
    vals = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(vals) if vals else None


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


# (heading, key, format, compared in the ratio row)
ROAD_COLS = [("sent", "sent", ".0f", 0), ("recv", "received", ".0f", 0), ("same", "identical", ".0f", 0),
             ("lost", "lost", ".0f", 0), ("head", "lost_head", ".0f", 0), ("tail", "lost_tail", ".0f", 0),
             ("p50ms", "p50_ms", ".1f", 1), ("p99ms", "p99_ms", ".1f", 1),
             ("cpu/s", "cpu", ".3f", 1), ("steady", "cpu_steady", ".3f", 1), ("lifeCPU", "life_cpu_s", ".2f", 1),
             ("RSS MB", "rss_mb", ".1f", 1), ("janus/s", "janus_cpu", ".3f", 1), ("load", "load", ".1f", 0)]
LINK_COLS = [("MB/s", "mbps", ".0f", 1), ("units", "units", ".0f", 0), ("CPU/s", "cpu", ".3f", 1),
             ("CPUs/GB", "cpu_s_per_gb", ".3f", 1), ("RSS MB", "rss_mb", ".1f", 1),
             ("writer/s", "writer_cpu", ".3f", 0), ("load", "load", ".1f", 0)]


def medians(rows, cols):
    return {k: med(rows, k) for _, k, _, _ in cols}


def ratios(a, b, cols):
    return {k: a[k] / b[k] if r and a[k] is not None and b[k] else None for _, k, _, r in cols}


def table(rows, cols, label):
    out = ["%-14s" % label + "".join("%9s" % c[0] for c in cols)]
    for name, r in rows:
        ratio = "/" in name  # ratios get two decimals whatever the column's own format
        out.append("%-14s" % name + "".join("%9s" % fmt(r.get(k), ".2f" if ratio else s) for _, k, s, _ in cols))
    return "\n".join(out)


def print_notes(rows):
    """What a row's figures do not show: exits, alterations, drops, errors."""
    for name, r in rows:
        notes = []
        if r.get("exit") not in (0, None):
            notes.append("exit status %s" % r["exit"])
        if r.get("killed_for_memory"):
            notes.append("killed above %d MB RSS" % (RSS_LIMIT >> 20))
        if r.get("altered_nal_types"):
            notes.append("altered NAL types %s" % r["altered_nal_types"])
        for k in ("out_of_order", "duplicates", "damaged", "udp_drops"):
            if r.get(k):
                notes.append("%s %d" % (k.replace("_", " "), r[k]))
        if r.get("errors"):
            notes.append("errors: %s" % "; ".join(r["errors"]))
        if os.path.exists(os.path.join(r["folder"], "perf.txt")):
            notes.append("profile in %s" % os.path.join(r["folder"], "perf.txt"))
        if notes:
            print("  %s: %s" % (name, ", ".join(notes)))


def report(a, roads, links):
    proxy = [r for r in roads if r["road"] == "proxy"]
    aio = [r for r in roads if r["road"] == "aiortc"]
    mp, ma = medians(proxy, ROAD_COLS), medians(aio, ROAD_COLS)
    ratio = ratios(mp, ma, ROAD_COLS)
    rows = [("%s %d" % (r["road"], i // 2 + 1), r) for i, r in enumerate(roads)]
    rows += [("median proxy", mp), ("median aiortc", ma), ("proxy/aiortc", ratio)]
    print()
    print("Video road: %d s of %dx%d %d fps ~%d kbit/s, %d units per road, media from %s"
          % (a.seconds, WIDTH, HEIGHT, FPS, KBPS, a.seconds * FPS,
             "\"start\" on" if a.no_gate else "when the subscriber is in"))
    print("(latency: from the write of a unit until its last packet reached the subscriber's socket, in ms;"
          " CPU in s per s)")
    print(table(rows, ROAD_COLS, "road"))
    print_notes(rows[:len(roads)])
    lp = [r for r in links if r["road"] == "proxy"]
    lr = [r for r in links if r["road"] == "reader"]
    mlp, mlr = medians(lp, LINK_COLS), medians(lr, LINK_COLS)
    lrows = [("%s %d" % (r["road"], i // 2 + 1), r) for i, r in enumerate(links)]
    lrows += [("median proxy", mlp), ("median reader", mlr), ("proxy/reader", ratios(mlp, mlr, LINK_COLS))]
    print()
    print("UE4 link: the stream written for %g s as fast as the socket takes it" % a.flood)
    print(table(lrows, LINK_COLS, "peer"))
    print_notes(lrows[:len(links)])

    n = a.seconds * FPS
    bad = [(r.get("sent", 0) != n) or r.get("identical") != n for r in proxy]
    checks = [
        ("0 of %d access units lost or altered (every proxy round)" % n, proxy and not any(bad),
         "identical per round: %s" % ", ".join(str(r.get("identical")) for r in proxy)),
        ("latency p99 <= %g ms (median of rounds)" % TARGETS["p99_ms"],
         mp["p99_ms"] is not None and mp["p99_ms"] <= TARGETS["p99_ms"], "%s ms" % fmt(mp["p99_ms"], ".1f")),
        ("CPU per media s <= %gx aiortc's, whole process" % TARGETS["cpu_ratio"],
         ratio["cpu"] is not None and ratio["cpu"] <= TARGETS["cpu_ratio"], "%sx" % fmt(ratio["cpu"], ".2f")),
        ("CPU per media s <= %gx aiortc's, steady state" % TARGETS["cpu_ratio"],
         ratio["cpu_steady"] is not None and ratio["cpu_steady"] <= TARGETS["cpu_ratio"],
         "%sx" % fmt(ratio["cpu_steady"], ".2f")),
        ("peak RSS <= %g MB" % TARGETS["rss_mb"],
         mp["rss_mb"] is not None and mp["rss_mb"] <= TARGETS["rss_mb"], "%s MB" % fmt(mp["rss_mb"], ".1f")),
        ("UE4 link >= %g MB/s" % TARGETS["link_mbps"],
         mlp["mbps"] is not None and mlp["mbps"] >= TARGETS["link_mbps"], "%s MB/s" % fmt(mlp["mbps"], ".0f")),
    ]
    print()
    print("Targets:")
    for text, ok, value in checks:
        print("  [%s] %s: %s" % ("met" if ok else "NOT met", text, value))
    return all(ok for _, ok, _ in checks)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--proxy", default=os.path.join(os.environ.get("ZARNU_BUILD_DIR", os.path.join(TOP, "build")),
                                                    "velkproxy"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=20, help="media seconds per road")
    ap.add_argument("--flood", type=float, default=3.0, help="seconds of the UE4-link case")
    ap.add_argument("--quick", action="store_true", help="one round of 4 s and a 1 s UE4-link case")
    ap.add_argument("--cache", help="where the made stream is kept (default: next to the proxy)")
    ap.add_argument("--work", help="folder for the logs and results (default: a new temporary one)")
    ap.add_argument("--perf", action="store_true",
                    help="profile the proxy with perf record into each of its folders (perf.txt; adds overhead)")
    ap.add_argument("--no-gate", action="store_true",
                    help="media begins at once (UE4 at \"start\"), not once the subscriber is in")
    ap.add_argument("--report", metavar="RESULTS", help="only print the report of an earlier results.json")
    a = ap.parse_args()
    if a.report:
        saved = read_json(a.report)
        a.seconds, a.flood, a.no_gate = saved["seconds"], saved["flood"], saved.get("no_gate", False)
        return 0 if report(a, saved["roads"], saved["links"]) else 1
    if a.quick:
        a.rounds, a.seconds, a.flood = 1, 4, 1.0
    if a.rounds < 1 or a.seconds < 2:
        ap.error("--rounds >= 1 and --seconds >= 2")
    if not os.access(a.proxy, os.X_OK):
        ap.error("no proxy at %s (build it, or give --proxy)" % a.proxy)

    cache = a.cache or os.path.join(os.path.dirname(os.path.abspath(a.proxy)), "bench-cache")
    stream, units = cached_stream(cache, max(a.seconds, 20) * FPS)
    work = a.work or tempfile.mkdtemp(prefix="zarnu-bench-")
    os.makedirs(work, exist_ok=True)
    say("%d units (%.1f Mbit/s) from %s; logs and results in %s"
        % (len(units), sum(len(n) + 4 for u in units for n in u) * 8 / (len(units) / FPS) / 1e6, stream, work))
    roads, links = [], []
    with JanusServer(os.path.join(work, "janus")) as janus:
        bench = Bench(a, work, janus, stream, units)
        for r in range(1, a.rounds + 1):
            order = ["proxy", "aiortc"] if r % 2 else ["aiortc", "proxy"]
            for road in order:
                say("round %d: %s (load %.1f)" % (r, road, os.getloadavg()[0]))
                tag = "%s-%d" % (road, r)
                roads.append(bench.run_proxy(tag) if road == "proxy" else bench.run_aiortc(tag))
            for road in (["proxy", "reader"] if r % 2 else ["reader", "proxy"]):
                say("round %d: UE4 link into the %s" % (r, road))
                links.append(bench.run_flood("link-%s-%d" % (road, r), road))
        bench.sampler.halt.set()
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"roads": roads, "links": links, "seconds": a.seconds, "flood": a.flood, "no_gate": a.no_gate},
                  f, indent=1)
    ok = report(a, roads, links)
    say("results in %s" % os.path.join(work, "results.json"))
    return 0 if ok else 1  # 2 (an exception) when the set-up itself failed


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError) as e:
        print("bench: %s" % e, file=sys.stderr)
        sys.exit(2)
