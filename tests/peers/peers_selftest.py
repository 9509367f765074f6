#!/usr/bin/python3
"""Checks the test peers against each other, without the proxy: stock Janus
from janus_up, the aiortc publisher sending x264-made H.264, a tone and
data messages, and the aiortc subscriber recording them.  Passes when the
subscriber's access units equal the published ones byte for byte over a
contiguous run, its audio has energy and the data messages arrive.

Run inside the private namespace:  netns_run.sh /usr/bin/python3 peers_selftest.py
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import h264util  # noqa: E402
from janus_up import JanusServer, stop_pid  # noqa: E402

PY = "/usr/bin/python3"
MIN_RUN = 60


def main():
    work = tempfile.mkdtemp(prefix="zarnu-peers-")
    failures = []
    try:
        stream = os.path.join(work, "source.264")
        units = h264util.make_test_stream(stream, frames=90, keyint=30)
        description = "peers selftest room"
        with JanusServer(os.path.join(work, "janus"), room=4321, description=description) as janus:
            pub = subprocess.Popen(
                [PY, os.path.join(HERE, "aiortc_publisher.py"), "--url", janus.url,
                 "--description", description, "--h264", stream, "--duration", "40",
                 "--data-text", "selftest data", "--offer-level", "33", "--result", os.path.join(work, "pub.json")])
            try:
                sub = subprocess.run(
                    [PY, os.path.join(HERE, "aiortc_subscriber.py"), "--url", janus.url,
                     "--description", description, "--annexb", os.path.join(work, "recv.264"),
                     "--result", os.path.join(work, "sub.json"), "--until-frames", "120",
                     "--until-data", "3", "--until-audio", "25", "--until-decoded", "30",
                     "--duration", "30", "--timeout", "40"], timeout=60)
            finally:
                stop_pid(pub.pid, 10, pub)
        with open(os.path.join(work, "sub.json")) as f:
            got = json.load(f)
        with open(os.path.join(work, "pub.json")) as f:
            sent_log = json.load(f)

        if sub.returncode != 0:
            failures.append("subscriber did not reach its goals: %s" % got["errors"])
        sent = [units[e["index"]] for e in sent_log["sent"]]
        received = h264util.load_received(got)
        run, i, j = h264util.longest_common_run(received, sent)
        print("peers: %d units received, longest identical run %d (recv %d, sent %d)"
              % (len(received), run, i, j))
        if run < MIN_RUN:
            failures.append("longest byte-identical run of access units is %d, want >= %d" % (run, MIN_RUN))
        if got["audio"]["energetic_frames"] < 25:
            failures.append("audio without energy: %s" % got["audio"])
        texts = [d["text"] for d in got["data"]]
        if not any(t.startswith("selftest data") for t in texts):
            failures.append("no data message arrived (got %r)" % texts[:5])
        if not got.get("offer_adapted"):
            failures.append("the subscriber did not see the level 5.1 offer it must adapt")
        if got["video"]["decoded"] < 30:
            failures.append("only %d pictures decoded" % got["video"]["decoded"])
    finally:
        if failures or os.environ.get("ZARNU_KEEP_TMP"):
            print("peers: work files kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
