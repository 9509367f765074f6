#!/usr/bin/python3
"""An aiortc peer that offers media to a room listener through a scripted
room server, which relays the SDP between it and the listener.

Offers the access units of an H.264 Annex B file (--h264; looped, paced at
--fps, not re-encoded) and a sine tone as Opus audio, with the same tracks
as aiortc_publisher.py, and sends a text message on the data channel
"JanusDataChannel" every 200 ms.  Protocol on its standard streams, one line each:
  out: OFFER <offer SDP as a JSON string>
  in:  ANSWER <answer SDP as a JSON string>
Runs --duration seconds after the answer, or until its input closes.
Writes a JSON result file (--result) listing the access units sent.
"""

import argparse
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aiortc_publisher as publisher  # noqa: E402
import janus_client as jc  # noqa: E402


async def run(a, result):
    from aiortc import RTCSessionDescription

    units = publisher.read_access_units(a.h264)
    pc = jc.new_peer_connection()
    try:
        channel = publisher.add_media(pc, units, a.fps, True, 440.0, result["sent"], result)
        await pc.setLocalDescription(await pc.createOffer())
        print("OFFER " + json.dumps(pc.localDescription.sdp), flush=True)

        loop = asyncio.get_running_loop()
        line = await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.readline), a.timeout)
        if not line.startswith("ANSWER "):
            raise RuntimeError("no answer: %r" % line[:80])
        answer = jc.rewrite_h264_profile(json.loads(line[len("ANSWER "):]), jc.aiortc_h264_level)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        result["answered_at"] = time.monotonic()

        # A data message every 200 ms once the channel is open, until the
        # input closes (the test is done) or the time is up.
        closed = asyncio.ensure_future(loop.run_in_executor(None, sys.stdin.read))
        end = time.monotonic() + a.duration
        n = 0
        while not closed.done() and time.monotonic() < end:
            if channel.readyState == "open":
                text = "offerer data %d" % n
                channel.send(text)
                result["data_sent"].append(text)
                n += 1
            await asyncio.wait([closed], timeout=0.2)
        result["ok"] = True
    finally:
        await pc.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--h264", required=True, help="H.264 Annex B file to send")
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--duration", type=float, default=30.0)
    ap.add_argument("--timeout", type=float, default=60.0, help="limit for the answer")
    ap.add_argument("--result", help="JSON result file")
    a = ap.parse_args()
    result = {"ok": False, "sent": [], "data_sent": [], "errors": []}
    try:
        asyncio.run(run(a, result))
    except (Exception, KeyboardInterrupt) as e:
        result["errors"].append("%s: %s" % (type(e).__name__, e))
    if a.result:
        with open(a.result, "w") as f:
            json.dump(result, f)
    print("offerer done ok=%s sent=%d errors=%s" % (result["ok"], len(result["sent"]), result["errors"]),
          flush=True)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
