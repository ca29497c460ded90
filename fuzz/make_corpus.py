#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the messages peers and hubs really exchange (as the integration tests send them),
plus a few that sit on the edges of the wire rules. Run it again after changing a seed; the
fuzzers add what they find in their own working corpora, not here.
"""
import hashlib
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

PEER = "abcdef0123456789abcdef0123456789abcdef01"
OTHER = "ABCDEF0123456789ABCDEF0123456789ABCDEF02"
# Residents of the harness hubs (see http_fuzz.cpp and intake_fuzz.cpp).
OPEN_GLOBAL = "1" * 40
OPEN_LOBBY = "2" * 40
GUARDED = "3" * 40
MESH_GLOBAL = "4" * 40
MESH_LOBBY = "5" * 40
MESH_HUB = "6" * 40

SDP = ("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
       "a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
       "c=IN IP4 0.0.0.0\r\na=ice-ufrag:EsAw\r\na=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n"
       "a=fingerprint:sha-256 D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F\r\n"
       "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n")
CANDIDATE = {"candidate": "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag EsAw network-cost 999",
             "sdpMid": "0", "sdpMLineIndex": 0, "usernameFragment": "EsAw"}


def js(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def peer_messages(target, network=None):
    """What a browser peer sends: announce, the three signals, ping, goodbye."""
    net = {} if network is None else {"networkName": network}
    return [
        js({"type": "announce", **net, "data": {"displayName": "Ana", "capabilities": ["webrtc"]}}),
        js({"type": "offer", "targetPeerId": target, **net, "data": {"type": "offer", "sdp": SDP}}),
        js({"type": "answer", "targetPeerId": target, **net, "data": {"type": "answer", "sdp": SDP}}),
        js({"type": "ice-candidate", "targetPeerId": target, **net, "data": CANDIDATE}),
        js({"type": "ping", "data": {"timestamp": 1733000000123}}),
        js({"type": "goodbye", **net}),
    ]


def frame(opcode, payload, fin=True, masked=True, key=b"\x37\xfa\x21\x3d", rsv=0):
    if isinstance(payload, str):
        payload = payload.encode()
    b0 = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    m = 0x80 if masked else 0
    if n < 126:
        head = bytes([b0, m | n])
    elif n <= 0xFFFF:
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, m | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


class Compact(bytes):
    """A seed already written in the language of expand.h."""


def run(byte, n):
    """Compact bytes that expand to `byte` written n times: one doubling command per set bit."""
    out = b""
    for bit in range(n.bit_length()):
        if n >> bit & 1:
            out += byte if bit == 0 else b"\xff\x00" + byte + bytes([0xFF, 0x7F + bit])
    return out


def lines(line, n):
    """Compact bytes that expand to `line` written n times (n up to 128)."""
    return b"\xff\x00" + line + (bytes([0xFF, n - 1]) if n > 1 else b"")


def upgrade(query, extra="", path="/ws"):
    return (f"GET {path}?{query} HTTP/1.1\r\nHost: 127.0.0.1:5111\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            f"Sec-WebSocket-Version: 13\r\n{extra}\r\n").encode()


def literal(raw):
    """The input that expand.h turns into `raw`: every 0xFF doubled."""
    return raw.replace(b"\xff", b"\xff\xff")


def write(target, seeds, expanded=False):
    """Writes the seeds of a target; `expanded` targets read the language of expand.h, so a
    seed given as bytes is escaped, while a seed given as Compact is written as it stands."""
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for old in os.listdir(d):
        os.remove(os.path.join(d, old))
    for s in seeds:
        if isinstance(s, Compact):
            s = bytes(s)
        else:
            if isinstance(s, str):
                s = s.encode()
            if expanded:
                s = literal(s)
        name = hashlib.sha1(s).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(s)


def wire_seeds():
    seeds = peer_messages(OTHER) + peer_messages(OTHER, "lobby")
    # What the hub writes (and a hub reads back over a link).
    seeds += [
        '{"type":"connected","data":{"peerId":"%s"},"fromPeerId":"system","networkName":"global","timestamp":1733000000123}' % PEER,
        '{"type":"peer-discovered","data":{"isHub":false,"peerId":"%s"},"fromPeerId":"system","targetPeerId":"%s","networkName":"global","timestamp":1733000000123}' % (OTHER, PEER),
        '{"type":"peer-disconnected","data":{"isHub":false,"peerId":"%s","reason":"websocket: close 1001 (going away)","timestamp":1733000000123},"fromPeerId":"system","targetPeerId":"%s","networkName":"global","timestamp":1733000000124}' % (OTHER, PEER),
        '{"type":"pong","data":{"timestamp":1733000000123},"fromPeerId":"system","targetPeerId":"%s","networkName":"global","timestamp":1733000000123}\n' % PEER,
        '{"data":{"capabilities":["signaling","relay"],"host":"localhost","isHub":true,"port":5112,"timestamp":1733000000123},"networkName":"dadurorod-udev","type":"announce"}\n',
    ]
    # Edges of the wire rules: key case and repeats, escapes, surrogates, bad UTF-8, numbers.
    seeds += [
        '{"TYPE":"offer","Type":"answer","targetpeerid":"x","NetworkName":null,"data":null}',
        '{"type":"offer","type":"ping","\\u0074ype":"announce"}',
        '{"data":"\\ud83d\\ude00 \\ud800 \\udc00x \\u2028\\u2029<>&\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001"}',
        b'{"data":"\xff\xfe \xc3\x28 \xe2\x82 \xf0\x9f\x98\x80 \xed\xa0\x80","type":"\xc3\xa9"}',
        '{"data":[0,-0,1e400,1e-400,-1.5e-7,123456789012345678901234567890,0.1,1e21,9007199254740993,5e-324,1.7976931348623157e308]}',
        '{"data":[1e400]}',
        '{"x":1e400,"type":"ping"}',
        ' null ',
        '[1,[2,[3,[4,{"a":{"b":{}}}]]]]',
        '"\\u00e9\\u0000"',
        'true', 'false', '-0.0e+0', '{}', '[]', '{"a":1,}', '[1 2]', '01', '{"a"}',
        "[" * 40 + "]" * 40,
        '{"K":1,"k":2,"\\u212a":3,"\\u017f":4,"S":5}',
    ]
    return seeds


def http_seeds():
    seeds = []
    for path in ["/health", "/hubs", "/stats", "/hubstats", "/nope", "/health/", "/ws/?peerId=x&token=1"]:
        seeds.append(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:5111\r\n\r\n")
    seeds += [
        "HEAD /stats HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /ws HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
        "OPTIONS /health HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /health HTTP/1.0\r\n\r\n",
        "GET http://127.0.0.1:5111/stats?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: h\r\n\r\nGET /stats HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
        "GET /h%zzealth HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "garbage\r\n\r\n",
    ]
    announce = js({"type": "announce", "data": {"displayName": "Ana"}})
    base = upgrade(f"peerId={PEER}")
    seeds += [
        base,
        upgrade(f"peerId={PEER}", path="/"),
        upgrade(f"peerId={PEER}&token=fuzz-token"),
        upgrade(f"peerId={PEER}", "Authorization: Bearer fuzz-token\r\n"),
        upgrade(f"peerId={GUARDED}&token=fuzz-token"),
        upgrade(f"peerId={PEER}%0A"),
        upgrade(f"peerId={PEER[:39]}"),
        upgrade(f"token=fuzz-token"),
        b"GET /ws?peerId=" + PEER.encode() + b" HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: short\r\nSec-WebSocket-Version: 8\r\n\r\n",
    ]
    # Admitted peers and what they send next.
    seeds.append(base + b"".join(frame(1, m) for m in peer_messages(OPEN_GLOBAL)))
    seeds.append(base + b"".join(frame(1, m) for m in peer_messages(OPEN_LOBBY, "lobby")))
    seeds.append(upgrade(f"peerId={OPEN_GLOBAL}") + frame(1, announce) + frame(8, struct.pack(">H", 1000) + b"bye"))
    seeds.append(upgrade(f"peerId={PEER}&token=fuzz-token") + frame(1, js({"type": "announce", "networkName": "dadurorod-udev", "data": {"isHub": True}})) + frame(1, peer_messages(GUARDED)[1]))
    seeds.append(upgrade(f"peerId={GUARDED}", "Authorization: Bearer fuzz-token\r\n") + frame(1, announce))
    seeds += [
        base + frame(9, b"ping!") + frame(10, b"") + frame(1, announce) + frame(8, b""),
        base + frame(1, '{"type":"ann', fin=False) + frame(9, b"") + frame(0, 'ounce"}') + frame(8, struct.pack(">H", 1001)),
        base + frame(2, announce) + frame(8, struct.pack(">H", 4000) + "ciao ✓".encode()),
        base + frame(1, announce, masked=False),
        base + frame(1, announce, rsv=0x40),
        base + frame(3, b"x"),
        base + frame(9, b"x" * 126),
        base + frame(9, b"x", fin=False),
        base + frame(0, b"x"),
        base + frame(1, b"x", fin=False) + frame(1, b"y"),
        base + frame(8, struct.pack(">H", 1006)),
        base + frame(8, struct.pack(">H", 1000) + b"\xff"),
        base + bytes([0x81, 0xFF]) + struct.pack(">Q", 2 << 20) + b"\0\0\0\0",
        base + frame(1, announce)[:7],
        base + frame(1, js({"type": "offer", "targetPeerId": OTHER, "data": {"sdp": SDP}})) * 2,
    ]
    # The request limits, at them and one past (16 KiB target, 32 KiB field, 100 header lines,
    # 1 MiB head), written compactly.
    get = b"GET /health HTTP/1.1\r\nHost: h\r\n"
    seeds += [
        Compact(get + b"X-Big: " + run(b"v", 32768 - 5 - n) + b"\r\n\r\n") for n in (0, -1)
    ] + [
        Compact(b"GET /health?q=" + run(b"q", 16384 - 10 + n) + b" HTTP/1.1\r\n\r\n") for n in (0, 1)
    ] + [
        Compact(b"GET /ws/?peerId=" + PEER.encode() + b"&x=" + run(b"x", 16384 - 55 + n) +
                b" HTTP/1.1\r\n\r\n") for n in (0, 1)
    ] + [
        Compact(get + lines(b"X-A: v\r\n", n) + b"\r\n") for n in (99, 100)
    ] + [
        Compact(get + b"".join(b"X-P%d: " % i + run(b"p", 32000) + b"\r\n" for i in range(33)) + b"\r\n"),
        Compact(b"GET /?peerId=" + PEER.encode() + b" HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                run(b"t", 70000) + b"\r\n\r\n"),
    ]
    return seeds


def intake_seeds():
    def line(obj):
        return js(obj) + "\n"

    def report(peer, network=None, data=None):
        d = {"peerId": peer, "isHub": False} if data is None else data
        msg = {"type": "peer-discovered", "data": d, "fromPeerId": "system", "timestamp": 1733000000123}
        if network is not None:
            msg["networkName"] = network
        return line(msg)

    def signal(kind, target, network="global", data=None):
        msg = {"type": kind, "data": data if data is not None else {"type": kind, "sdp": SDP},
               "fromPeerId": OTHER, "targetPeerId": target, "networkName": network, "timestamp": 1733000000123}
        return line(msg)

    seeds = [
        line({"type": "connected", "data": {"peerId": "f" * 40}, "fromPeerId": "system", "networkName": "global", "timestamp": 1733000000123}),
        report(OTHER, "global"),
        report(OTHER, "lobby") + report(PEER, "lobby") + report(OTHER, "lobby", {"peerId": OTHER, "isHub": False, "name": "again"}),
        report(OTHER) + report(OTHER, ""),
        report("a" * 40, "dadurorod-udev", {"peerId": "a" * 40, "isHub": True}),
        report(OTHER, "global", {"isHub": "true"}) + report(OTHER, "global", {"peerId": 7, "isHub": 1}),
        report(MESH_GLOBAL, "global"),
        report(OTHER, "   "),
        line({"type": "peer-discovered", "data": [1, 2], "networkName": "global"}),
        line({"type": "peer-discovered", "data": None}),
        signal("offer", MESH_GLOBAL),
        signal("answer", MESH_LOBBY, "global"),
        signal("ice-candidate", MESH_HUB, "", CANDIDATE),
        signal("offer", OTHER),
        line({"type": "offer", "data": {"sdp": "x"}, "targetPeerId": MESH_GLOBAL}),
        line({"type": "offer", "data": {"sdp": "x"}, "targetPeerId": ""}),
        line({"type": "Offer", "targetPeerId": MESH_GLOBAL}) + line({"type": "peer-discovered ", "data": {"peerId": OTHER}}),
        line({"type": "peer-disconnected", "data": {"isHub": False, "peerId": OTHER, "reason": "websocket: close 1001 (going away)", "timestamp": 1733000000123}, "fromPeerId": "system", "targetPeerId": "f" * 40, "networkName": "dadurorod-udev", "timestamp": 1733000000124}),
        line({"type": "goodbye", "fromPeerId": OTHER, "targetPeerId": "f" * 40, "networkName": "dadurorod-udev", "data": None, "timestamp": 1733000000124}),
        "not json\n{\"type\":\"peer-discovered\",\"data\":{\"peerId\":\"x\"}}",
        # Many peers of one network reported at once, some with long ids: the newcomer's list of
        # them takes more than one write.
        "".join(report(("%02d" % i) + "\u00e9" * (i * 12), "global") for i in range(20)),
    ]
    return seeds


if __name__ == "__main__":
    write("wire", wire_seeds())
    write("http", http_seeds(), expanded=True)
    write("intake", intake_seeds())
