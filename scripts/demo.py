#!/usr/bin/python3
"""The proxy doing its job on one machine (scripts/run starts this inside a
private network namespace): stock Janus on 127.0.0.1 with a configuration
written here, a synthetic UE4 application streaming x264-made H.264, PCM
and a data packet every few seconds, and velkproxy publishing it into a
room.  Prints the /health/v1 reply whenever it changes and says when the
links are up and publishing.  Stops everything on Ctrl-C, SIGTERM, when
the proxy ends, or after --duration seconds (0: no limit).
Exit status 0 when the health endpoint reported the links up and publishing.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(TOP, "tests", "peers")
sys.path.insert(0, PEERS)
import h264util  # noqa: E402
from janus_up import JanusServer, free_port, stop_pid  # noqa: E402
from proxy_health import get_health, links_up_and_publishing  # noqa: E402


def say(text):
    print("run: " + text, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--proxy", required=True)
    ap.add_argument("--duration", type=float, default=20.0)
    ap.add_argument("--room", default="demo", help="room name (the room's description is NAME VELKProxy)")
    ap.add_argument("--until-publishing", action="store_true",
                    help="stop as soon as the links are up and publishing (for tests)")
    ap.add_argument("--watch", action="store_true",
                    help="also subscribe to the room with the aiortc subscriber and report what it received")
    ap.add_argument("proxy_args", nargs="*", help="further velkproxy options")
    a = ap.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    work = tempfile.mkdtemp(prefix="zarnu-run-")
    say("work files in %s" % work)
    stream = os.path.join(work, "ue4.264")
    units = h264util.make_test_stream(stream, width=640, height=360, frames=150, keyint=60,
                                      bitrate_kbps=900, profile="baseline")
    say("made %d H.264 access units (baseline, 640x360) with x264" % len(units))

    janus = JanusServer(os.path.join(work, "janus"))
    procs = []
    proxy = None
    ok = False
    try:
        janus.start()
        say("stock Janus on %s (log: %s)" % (janus.url, os.path.join(janus.folder, "janus.log")))
        port_file = os.path.join(work, "ue4.port")

        def spawn(cmd, log_name, own_output=False):
            log = None if own_output else open(os.path.join(work, log_name), "wb")
            # Own sessions: Ctrl-C reaches this script only, which then stops
            # the others in order.
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT if log else None, start_new_session=True)
            if log:
                log.close()
            procs.append(p)
            return p

        ue4 = spawn(["/usr/bin/python3", os.path.join(PEERS, "fake_ue4.py"), "--h264", stream,
                     "--port-file", port_file, "--data-interval", "5",
                     "--result", os.path.join(work, "ue4.json")], "fake_ue4.log")
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file) and time.monotonic() < deadline and ue4.poll() is None:
            time.sleep(0.05)
        if not os.path.exists(port_file):
            say("the synthetic UE4 source did not start; see %s" % os.path.join(work, "fake_ue4.log"))
            return 1
        ue4_port = int(open(port_file).read())
        say("synthetic UE4 source on 127.0.0.1:%d" % ue4_port)

        hport = free_port()
        cmd = [a.proxy, "-UE4=127.0.0.1:%d" % ue4_port, "-RTC=%s" % janus.url, "-ROOMNAME=%s" % a.room,
               "-DATACHANNEL", "-HEALTHY_SERVER_PORT=127.0.0.1:%d" % hport] + a.proxy_args
        say("starting %s" % " ".join(cmd))
        proxy = spawn(cmd, None, own_output=True)
        if a.watch:
            limit = a.duration if a.duration > 0 else 1e9
            spawn(["/usr/bin/python3", os.path.join(PEERS, "aiortc_subscriber.py"), "--url", janus.url,
                   "--description", a.room + " VELKProxy", "--no-decode",
                   "--duration", str(limit), "--timeout", str(limit + 30)], None, own_output=True)

        end = time.monotonic() + a.duration if a.duration > 0 else None
        last = None
        while not stop.is_set() and proxy.poll() is None and (end is None or time.monotonic() < end):
            h = get_health(hport)
            if h is not None and h != last:
                say("GET /health/v1: %s" % json.dumps(h, sort_keys=True))
                last = h
                if links_up_and_publishing(h):
                    if not ok:
                        say("links up and publishing into room '%s VELKProxy'" % a.room)
                    ok = True
                    if a.until_publishing:
                        break
            stop.wait(0.5 if a.until_publishing else 1.0)
        if proxy.poll() is not None:
            say("velkproxy ended by itself with status %d" % proxy.returncode)
            ok = ok and proxy.returncode == 0
        elif not ok:
            say("the health endpoint never reported the links up and publishing")
    finally:
        # The subscriber (if any) prints what it received when it stops.
        for p in reversed(procs):
            stop_pid(p.pid, 10, p)
        if proxy is not None and proxy.returncode not in (0, None):
            say("velkproxy exited with status %d" % proxy.returncode)
            ok = False
        janus.stop()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
            say("stopped everything")
        else:
            say("stopped everything; logs kept in %s" % work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
