"""H.264 Annex B helpers for the test peers: making a test stream with the
x264 command-line tool, cutting it into NAL and access units, and finding
the longest byte-identical run of access units between two sequences."""

import hashlib
import os
import subprocess

START4 = b"\x00\x00\x00\x01"


def split_nals(stream):
    """NAL units of an Annex B stream, without start codes or trailing zeros."""
    nals = []
    i, n = 0, len(stream)
    start = None
    while i + 2 < n:
        if stream[i] == 0 and stream[i + 1] == 0 and stream[i + 2] == 1:
            if start is not None:
                nals.append(stream[start:i].rstrip(b"\x00"))
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        nals.append(stream[start:].rstrip(b"\x00"))
    return [x for x in nals if x]


def nal_type(nal):
    return nal[0] & 0x1F


def _first_mb_is_zero(nal):
    # first_mb_in_slice is ue(v); a value of 0 is the single bit '1'.
    return len(nal) > 1 and (nal[1] & 0x80) != 0


def split_access_units(stream):
    """Access units, each a list of NAL units, for streams with slices as
    x264 writes them (parameter sets and SEI before the first slice)."""
    aus, cur, has_vcl = [], [], False
    for nal in split_nals(stream):
        t = nal_type(nal)
        vcl = t in (1, 5)
        starts_au = (vcl and _first_mb_is_zero(nal)) or t in (6, 7, 8, 9)
        if starts_au and has_vcl:
            aus.append(cur)
            cur, has_vcl = [], False
        cur.append(nal)
        has_vcl = has_vcl or vcl
    if cur:
        aus.append(cur)
    return aus


def join_annexb(nals):
    return b"".join(START4 + n for n in nals)


def is_idr(au_nals):
    return any(nal_type(n) == 5 for n in au_nals)


def au_key(au_nals):
    h = hashlib.sha1()
    for n in au_nals:
        h.update(len(n).to_bytes(4, "big"))
        h.update(n)
    return h.digest()


def longest_common_run(received, sent):
    """Longest run of consecutive access units that appears, byte for byte,
    in both sequences (lists of NAL lists). Returns (length, i_recv, j_sent)."""
    rk = [au_key(a) for a in received]
    sk = [au_key(a) for a in sent]
    where = {}
    for j, k in enumerate(sk):
        where.setdefault(k, []).append(j)
    best = (0, -1, -1)
    i = 0
    while i < len(rk):
        longest_here = 0
        for j in where.get(rk[i], ()):
            n = 0
            while i + n < len(rk) and j + n < len(sk) and rk[i + n] == sk[j + n]:
                n += 1
            if n > best[0]:
                best = (n, i, j)
            longest_here = max(longest_here, n)
        # A run that started here covers what follows it; skip inside it.
        i += max(1, longest_here)
    return best


def make_test_yuv(path, width, height, frames):
    """Raw I420 frames of a moving pattern (different every frame, so the
    encoder produces distinct access units)."""
    import numpy as np

    y_idx = np.arange(height, dtype=np.int32)[:, None]
    x_idx = np.arange(width, dtype=np.int32)[None, :]
    with open(path, "wb") as f:
        for t in range(frames):
            y = ((x_idx * 2 + y_idx + t * 4) % 256).astype(np.uint8)
            bx, by = (t * 5) % max(1, width - 40), (t * 3) % max(1, height - 40)
            y[by:by + 40, bx:bx + 40] = 235
            u = np.full((height // 2, width // 2), (128 + t) % 256, np.uint8)
            v = np.full((height // 2, width // 2), (128 - t) % 256, np.uint8)
            f.write(y.tobytes())
            f.write(u.tobytes())
            f.write(v.tobytes())


def make_test_stream(path, width=320, height=240, frames=90, fps=30, keyint=30,
                     bitrate_kbps=600, profile="baseline"):
    """Encodes the moving pattern with the x264 command-line tool into an
    Annex B file at path; returns its access units."""
    raw = path + ".yuv"
    make_test_yuv(raw, width, height, frames)
    cmd = ["x264", "--quiet", "--profile", profile, "--preset", "veryfast",
           "--tune", "zerolatency", "--threads", "2", "--keyint", str(keyint), "--min-keyint", str(keyint),
           "--bitrate", str(bitrate_kbps), "--fps", str(fps),
           "--input-res", "%dx%d" % (width, height), "--input-csp", "i420",
           "-o", path, raw]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.unlink(raw)
    with open(path, "rb") as f:
        return split_access_units(f.read())


def load_received(result):
    """Access units (NAL lists) a subscriber recorded, from its result and
    Annex B file, in arrival order."""
    with open(result["annexb"], "rb") as f:
        data = f.read()
    return [split_nals(data[u["offset"]:u["offset"] + u["size"]]) for u in result["units"]]
