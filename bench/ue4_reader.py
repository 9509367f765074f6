#!/usr/bin/python3
"""The UE4 link's baseline: the least a peer must do to take a Pixel
Streaming stream off the socket.  Connects to the UE4 application at
127.0.0.1:--port, sends "start streaming" and reads into a 4 MB buffer,
cutting the stream into frames by their 13-byte headers (8 ignored bytes,
the type byte, a 32-bit little-endian length) and discarding the payloads.
On EOF or SIGTERM prints {"bytes", "frames", "by_type"} as JSON.
"""

import argparse
import json
import signal
import socket
import sys

HEADER = 13
START_STREAMING = b"\x04"


class Stop(Exception):
    pass


def read(sock, counts):
    buf = bytearray(1 << 22)
    view = memoryview(buf)
    have = skip = 0  # bytes held in buf; payload bytes still to pass over
    while True:
        n = sock.recv_into(view[have:])
        if n == 0:
            return
        counts["bytes"] += n
        have += n
        pos = 0
        while True:
            if skip:
                take = min(skip, have - pos)
                pos += take
                skip -= take
                if skip:
                    break
            if have - pos < HEADER:
                break
            kind = buf[pos + 8]
            skip = int.from_bytes(buf[pos + 9:pos + HEADER], "little")
            pos += HEADER
            counts["frames"] += 1
            counts["by_type"][kind] = counts["by_type"].get(kind, 0) + 1
        rest = have - pos
        buf[:rest] = buf[pos:have]
        have = rest


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    a = ap.parse_args()

    def stop(*_):
        raise Stop

    signal.signal(signal.SIGTERM, stop)
    counts = {"bytes": 0, "frames": 0, "by_type": {}}
    sock = socket.create_connection(("127.0.0.1", a.port))
    try:
        sock.sendall(START_STREAMING)
        read(sock, counts)
    except Stop:
        pass
    finally:
        sock.close()
    print(json.dumps(counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
