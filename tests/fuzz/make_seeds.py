#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/<target>/seed-*) from the
committed golden vectors and a few hand-made messages. Run again after a format change."""
import hashlib
import hmac
import json
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fuzz")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def read(rel):
    with open(os.path.join(ROOT, rel), "rb") as f:
        return f.read()


# STUN: the fuzz target checks integrity with the key 1..16.
KEY = bytes(range(1, 17))
TID = bytes(range(0x40, 0x4C))


def stun(msg_type, attrs, integrity=False, fingerprint=False):
    body = b"".join(struct.pack(">HH", t, len(v)) + v + b"\0" * (-len(v) % 4) for t, v in attrs)
    if integrity:
        head = struct.pack(">HHI", msg_type, len(body) + 24, 0x2112A442) + TID
        mac = hmac.new(KEY, head + body, hashlib.sha1).digest()
        body += struct.pack(">HH", 0x0008, 20) + mac
    if fingerprint:
        head = struct.pack(">HHI", msg_type, len(body) + 8, 0x2112A442) + TID
        crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
        body += struct.pack(">HHI", 0x8028, 4, crc)
    return struct.pack(">HHI", msg_type, len(body), 0x2112A442) + TID + body


xor_v4 = struct.pack(">BBH", 0, 1, 0x1234 ^ 0x2112) + bytes(a ^ b for a, b in zip(bytes([127, 0, 0, 1]), b"\x21\x12\xa4\x42"))
messages = {
    "binding-request": stun(0x0001, [(0x0006, b"user:peer"), (0x0025, b"")], True, True),
    "binding-success": stun(0x0101, [(0x0020, xor_v4)], True, True),
    "allocate-error": stun(0x0113, [(0x0009, b"\0\0\x04\x01Unauthorized"), (0x0014, b"realm"), (0x0015, b"nonce-1")]),
    "data-indication": stun(0x0017, [(0x0012, xor_v4), (0x0013, b"hello")]),
}
for name, m in messages.items():
    put("stun", name, m)

# TURN framing: stream frames (ChannelData and STUN), and datagrams behind a 2-byte length.
channel = struct.pack(">HH", 0x4000, 5) + b"hello" + b"\0" * 3
put("turn_stream", "channel-data", channel + messages["data-indication"])
put("turn_stream", "datagrams", b"".join(struct.pack(">H", len(m)) + m for m in
                                        [channel[:9], messages["data-indication"], messages["allocate-error"]]))

put("rsa_der", "openssl-2048", read("native/crypto/testdata/rsa2048_pub_openssl.der"))

for f in ["identity_a.nqid", "identity_b.nqid", "identity_small.nqid"]:
    put("identity_bytes", f.split(".")[0], read("native/id/testdata/" + f))

boxes = json.loads(read("native/id/testdata/boxes.json"))
for v in ["v1", "v2"]:
    if v in boxes:
        put("sealed_box", v, bytes.fromhex(boxes[v]["box"]))

packets = json.loads(read("native/crypto/testdata/session_packets.json"))["packets"]
for i, p in enumerate(packets):
    if p.get("from") == "caller" and "packet" in p:
        put("session", "caller-%d" % i, bytes.fromhex(p["packet"]))

code = "0123456789abcdefghjkmnpqrstvwxyz"
put("fingerprint", "link", "nq://" + "0" * 51 + "g")
put("fingerprint", "grouped", "-".join(["abcd"] * 13))
put("fingerprint", "spaced", " ".join(["ABCD"] * 13))

put("contact_store", "two", "# pomVarelle contacts v1\n" + "0" * 64 + "\tAda\t1700000000000\t1700000000001\t1\n"
    + "f" * 64 + "\tB\u00e9a\t1\t2\t0\n")

for i, t in enumerate(["", "QQ==", "QUI=", "QUJD", "aGVsbG8gd29ybGQ="]):
    put("base64", str(i), t)

for i, t in enumerate([b"plain", "caf\u00e9 \u20ac \U0001f600".encode(), b"\xc0\x80\xed\xa0\x80",
                       b"\xf0\x9f\x98", b"\xf4\x90\x80\x80\xff"]):
    put("utf8", str(i), t)

put("proxy", "http-200", b"\x00HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n")
put("proxy", "http-407", b"\x02HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
put("proxy", "socks5-ok", b"\x01\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb")
put("proxy", "socks5-auth", b"\x03\x05\x02\x01\x00\x05\x00\x00\x03\x04host\x01\xbb")

# Wrapped file keys: the fuzz target unwraps under the key 0x11 x 32.
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

wrap_nonce = bytes(range(12))
wrapped = b"QWK1" + wrap_nonce + AESGCM(b"\x11" * 32).encrypt(wrap_nonce, bytes(range(32)), None)
put("wrapped_key", "valid", wrapped)
put("wrapped_key", "bare", bytes(range(32)))
put("wrapped_key", "other-magic", b"QWK0" + wrapped[4:])


# Frames and zoom: width, height (u16), luma stride, chroma stride, rows (u32), zoom, cx, cy
# (f32), where the NV12 input splits into its two planes (u16), then the buffer.
def frames(name, w, h, ys, uvs, rows, z, cx, cy, split, body):
    put("frames", name, struct.pack("<HHIIIfffH", w, h, ys, uvs, rows, z, cx, cy, split) + body)


frames("tight-8x4-zoom2", 8, 4, 8, 8, 4, 2.0, 0.5, 0.5, 32, bytes(range(48)))
frames("strided-4x2", 4, 2, 6, 8, 2, 1.5, 0.0, 1.0, 10, bytes(range(18)))
frames("padded-i420-8x4", 8, 4, 10, 10, 6, 4.0, 1.0, 0.0, 40, bytes(range(100)))
frames("nan-zoom", 16, 8, 16, 16, 8, float("nan"), float("inf"), float("-inf"), 128, bytes(192))

# Photos: the committed test photos of each form, EXIF blocks included.
for name in ["orient_6.jpg", "cmyk.jpg", "grey.jpg", "alpha_half.png", "deep16.png", "palette.png",
             "lossless_alpha.webp", "lossy_alpha.webp", "rgb24.bmp", "rgba32.bmp"]:
    put("photo", name, read("tests/fixtures/photo/" + name))

# Incoming transfer state files: the committed golden file, a wrapped key under 0x11 x 32
# (the fuzz target's key), a bare key, and the array and object-kind forms.
golden = read("quindrel/chat/transfer_in/store/testdata/golden.state").decode()
put("state_file", "golden", golden)
put("state_file", "wrapped-key", golden.replace('"key":null', '"key":' + json.dumps(list(wrapped), separators=(",", ":"))))
put("state_file", "bare-key", golden.replace('"key":null', '"key":' + json.dumps(list(range(32)), separators=(",", ":"))))
put("state_file", "array", '["Image",2,700,null,null,"x",true,false,[true,false],1,7,0,[1,1,1]]')
put("state_file", "kind-object", golden.replace('"File"', '{"File":null}').replace(',"paused":true', ''))
# H.264: a short Baseline stream made by the ffmpeg CLI, cut into access units.
import subprocess


def access_units(stream):
    starts = [i for i in range(len(stream) - 2) if stream[i:i + 3] == b"\0\0\1"]
    units = []
    for k, s in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(stream)
        begin = s - 1 if s > 0 and stream[s - 1] == 0 else s
        units.append((stream[s + 3] & 0x1F, begin, end))
    frames, current, has_slice = [], b"", False
    for t, b, e in units:
        if current and (t in (7, 9) or (t in (1, 5) and has_slice)):
            frames.append(current)
            current, has_slice = b"", False
        current += stream[b:e]
        has_slice |= t in (1, 5)
    return frames + ([current] if current else [])


h264 = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x48:r=15",
                       "-frames:v", "4", "-c:v", "libx264", "-profile:v", "baseline",
                       "-preset", "veryfast", "-tune", "zerolatency", "-f", "h264", "-"],
                      check=True, capture_output=True).stdout
aus = access_units(h264)
put("nal", "stream", h264)
put("nal", "first-frame", aus[0])


def framed(frames):
    return b"".join(struct.pack("<H", len(f)) + f for f in frames)


put("decoder", "stream", framed(aus))
put("decoder", "p-frames-first", framed(aus[1:] + aus[:1]))
put("decoder", "key-only", aus[0])
