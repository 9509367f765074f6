"""H.264 Annex B helpers for the test peers: making a test stream with the
x264 command-line tool, cutting it into NAL and access units, and finding
the longest byte-identical run of access units between two sequences."""

import hashlib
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


def nalu_indices(buf):
    """(start code offset, payload offset, payload size) of each NAL unit, found
    as the engine's packetiser finds them (webrtc::H264::FindNaluIndices): a
    zero before a 3-byte start code belongs to it, other zeros to the unit."""
    out, i, end = [], 0, len(buf) - 3
    while i < end:
        if buf[i + 2] > 1:
            i += 3
        elif buf[i + 2] == 1:
            if buf[i] == 0 and buf[i + 1] == 0:
                start = i - 1 if i > 0 and buf[i - 1] == 0 else i
                if out:
                    out[-1][2] = start - out[-1][1]
                out.append([start, i + 3, 0])
            i += 3
        else:
            i += 1
    if out:
        out[-1][2] = len(buf) - out[-1][1]
    return out


def packetizer_fault(buf):
    """Why velkproxy refuses an access unit before the packetiser, or None."""
    found = nalu_indices(buf)
    if not found:
        return "no NAL unit (no start code)"
    for _, begin, size in found:
        if not any(buf[begin:begin + size]):
            return "an empty NAL unit" if size == 0 else "a NAL unit of zero bytes only"
    return None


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


def _rbsp_bits(nal):
    """The bits of a NAL unit's payload, emulation prevention bytes removed."""
    out, zeros = bytearray(), 0
    for b in nal[1:]:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    for b in out:
        for k in range(7, -1, -1):
            yield (b >> k) & 1


def sps_has_vui(sps):
    """Whether an SPS NAL unit (profiles without chroma format fields, as
    baseline and main) sets vui_parameters_present_flag."""
    bits = _rbsp_bits(sps)

    def u(n):
        v = 0
        for _ in range(n):
            v = (v << 1) | next(bits)
        return v

    def ue():
        zeros = 0
        while next(bits) == 0:
            zeros += 1
        return (1 << zeros) - 1 + u(zeros)

    if sps[1] in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        raise ValueError("profile %d has chroma format fields; not parsed here" % sps[1])
    u(24)  # profile, constraint flags, level
    ue()  # seq_parameter_set_id
    ue()  # log2_max_frame_num_minus4
    poc_type = ue()
    if poc_type == 0:
        ue()
    elif poc_type == 1:
        u(1)
        ue()
        ue()
        for _ in range(ue()):
            ue()
    ue()  # max_num_ref_frames
    u(1)
    ue()  # pic_width_in_mbs_minus1
    ue()  # pic_height_in_map_units_minus1
    if not u(1):  # frame_mbs_only_flag
        u(1)
    u(1)  # direct_8x8_inference_flag
    if u(1):  # frame_cropping_flag
        for _ in range(4):
            ue()
    return u(1) == 1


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


def test_yuv_frames(width, height, frames, grain=0):
    """Raw I420 frames of a moving pattern (different every frame, so the
    encoder produces distinct access units); grain > 0 adds that much
    noise, which costs an encoder bits as camera footage does."""
    import numpy as np

    y_idx = np.arange(height, dtype=np.int32)[:, None]
    x_idx = np.arange(width, dtype=np.int32)[None, :]
    if grain:
        # One noise field, seen through a window that jumps every frame.
        noise = np.random.default_rng(1).integers(0, grain, (height + 64, width + 64), dtype=np.int32)
        jumps = np.random.default_rng(2).integers(0, 64, (frames, 2))
    for t in range(frames):
        y = (x_idx * 2 + y_idx + t * 4) % 256
        if grain:
            dy, dx = jumps[t]
            y = np.clip(y + noise[dy:dy + height, dx:dx + width], 0, 255)
        y = y.astype(np.uint8)
        bx, by = (t * 5) % max(1, width - 40), (t * 3) % max(1, height - 40)
        y[by:by + 40, bx:bx + 40] = 235
        u = np.full((height // 2, width // 2), (128 + t) % 256, np.uint8)
        v = np.full((height // 2, width // 2), (128 - t) % 256, np.uint8)
        yield y.tobytes() + u.tobytes() + v.tobytes()


def make_test_stream(path, width=320, height=240, frames=90, fps=30, keyint=30,
                     bitrate_kbps=600, profile="baseline", grain=0, extra_args=()):
    """Encodes the moving pattern with the x264 command-line tool into an
    Annex B file at path; returns its access units.  extra_args go to x264
    (e.g. "--aud")."""
    import tempfile

    cmd = ["x264", "--quiet", "--profile", profile, "--preset", "veryfast",
           "--tune", "zerolatency", "--threads", "2", "--keyint", str(keyint), "--min-keyint", str(keyint),
           "--bitrate", str(bitrate_kbps), "--fps", str(fps),
           "--input-res", "%dx%d" % (width, height), "--input-csp", "i420", "--demuxer", "raw",
           *extra_args, "-o", path, "-"]
    # The frames are piped: a raw 1080p file of a few seconds would take gigabytes.
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        try:
            for f in test_yuv_frames(width, height, frames, grain):
                p.stdin.write(f)
        except BrokenPipeError:
            pass
        p.stdin.close()
        if p.wait() != 0:
            err.seek(0)
            raise subprocess.CalledProcessError(p.returncode, cmd, stderr=err.read())
    with open(path, "rb") as f:
        return split_access_units(f.read())


def load_received(result):
    """Access units (NAL lists) a subscriber recorded, from its result and
    Annex B file, in arrival order."""
    with open(result["annexb"], "rb") as f:
        data = f.read()
    return [split_nals(data[u["offset"]:u["offset"] + u["size"]]) for u in result["units"]]
