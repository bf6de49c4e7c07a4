"""Bench peer of the fetch benchmark: relays a session to the local gateway
(logon, set-up statements) and answers a request whose text holds
"BENCH_FETCH <rows>" itself, from response messages built once in memory,
so that the client's fetch loop, not the gateway, is what is measured.

    /usr/bin/python3 bench/fetch_peer.py --gateway-port N [--port 0]

Prints {"port": P} once listening. The result set has the benchmark's
10-column shape: INTEGER, BIGINT, DECIMAL(18,2), FLOAT, VARCHAR(40),
CHAR(10), DATE, TIMESTAMP(6) and two NULL columns (INTEGER, VARCHAR(40)),
1024 distinct rows repeated; each message holds as many whole records as
the client's response limit allows (at most 1 MB)."""
import argparse
import json
import os
import re
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testgw.wire import HEADER_LEN, PCL, body_length, make_message, make_parcel, success_parcel  # noqa: E402

KIND_START, KIND_CONTINUE = 5, 6
ACT_SELECT = 1
MARKER = re.compile(rb"BENCH_FETCH (\d+)")

# raw type (nullable) and the 2-byte length field of each column
COLUMNS = [(497, b"\x00\x04"), (601, b"\x00\x08"), (485, bytes([18, 2])), (481, b"\x00\x08"), (449, b"\x00\x28"),
           (453, b"\x00\x0a"), (753, b"\x00\x04"), (765, b"\x00\x1a"), (497, b"\x00\x04"), (449, b"\x00\x28")]


def int_date(y, m, d):
    return struct.pack(">i", y * 10000 + m * 100 + d - 19000000)


def record(i):
    n = i * 7919
    name = (f"customer name number {n} of the list")[:10 + i % 31].encode()
    ts = f"2024-{1 + i % 12:02}-{1 + i % 28:02} {i % 24:02}:{i % 60:02}:{(i * 7) % 60:02}.{(i * 104729) % 1000000:06}"
    return (b"\x00\xc0" + struct.pack(">i", n) + struct.pack(">q", n * 1000003)
            + struct.pack(">q", (n * 31 - 500000) * 100 + i % 100) + struct.pack(">d", n / 7.0)
            + struct.pack(">H", len(name)) + name + f"{i:<10}".encode()
            + int_date(1990 + i % 40, 1 + i % 12, 1 + i % 28) + ts.encode() + b"\x00" * 4 + b"\x00\x00")


RECORDS = [make_parcel(PCL["RECORD"], record(i)) for i in range(1024)]
DATAINFO = make_parcel(PCL["DATAINFO"], struct.pack(">H", len(COLUMNS))
                       + b"".join(struct.pack(">H", t) + f for t, f in COLUMNS))
END = make_parcel(PCL["ENDSTATEMENT"]) + make_parcel(PCL["ENDREQUEST"])


# The 1024 records back to back, and where each starts: a message's records
# are sent as slices of this cycle (scatter-gather), so the peer neither
# copies a message nor holds more than the cycle, whatever the row count.
CYCLE = memoryview(b"".join(RECORDS))
OFFSETS = [0]
for _r in RECORDS:
    OFFSETS.append(OFFSETS[-1] + len(_r))


def records(start, k):
    """k records in a row from record `start` of the cycle on, as slices of it."""
    parts = []
    while k:
        take = min(k, len(RECORDS) - start)
        parts.append(CYCLE[OFFSETS[start]:OFFSETS[start + take]])
        k -= take
        start = 0
    return parts


class Bodies:
    """The message bodies of one result of n rows, cut at limit bytes."""

    def __init__(self, n, limit):
        self.n, self.limit, self.sent = n, max(min(limit, 1 << 20), 4096), 0
        # As many records as fit a message, the same count for every full message.
        per = 0
        size = 0
        while size + len(RECORDS[per % 1024]) <= self.limit - 64:
            size += len(RECORDS[per % 1024])
            per += 1
        self.per = max(per, 1)

    def chunk(self, first):
        """The next message body as a list of parts; whether it is the last."""
        k = min(self.per, self.n - self.sent)
        parts = records(self.sent % 1024, k)
        self.sent += k
        if first:
            parts.insert(0, success_parcel(activity_count=self.n & 0xFFFFFFFF, activity_type=ACT_SELECT) + DATAINFO)
        if self.sent >= self.n:
            parts.append(END)
        return parts, self.sent >= self.n


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        b = sock.recv(n - len(buf))
        if not b:
            raise EOFError
        buf += b
    return bytes(buf)


def recv_message(sock):
    header = recv_exact(sock, HEADER_LEN)
    return header + recv_exact(sock, body_length(header))


def send_parts(sock, parts):
    """Sends the parts in order, without joining them."""
    parts = [memoryview(p) for p in parts if len(p)]
    while parts:
        n = sock.sendmsg(parts[:512])
        while n:
            if n >= len(parts[0]):
                n -= len(parts.pop(0))
            else:
                parts[0] = parts[0][n:]
                n = 0


def reply(sock, request, kind, body):
    """Answers request with a message of the given kind; body is a list of parts."""
    size = sum(len(p) for p in body)
    h = bytearray(make_message(2, kind, [], session=struct.unpack_from(">I", request, 20)[0],
                               nonce=struct.unpack_from(">Q", request, 24)[0],
                               request=struct.unpack_from(">I", request, 32)[0], flags=6))
    struct.pack_into(">H", h, 3, (size >> 16) & 0xFFFF)
    struct.pack_into(">H", h, 8, size & 0xFFFF)
    send_parts(sock, [h] + body)


def serve(client, gateway_port):
    upstream = socket.create_connection(("127.0.0.1", gateway_port))
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    bodies = None
    try:
        while True:
            msg = recv_message(client)
            kind = msg[2]
            if bodies is not None and kind == KIND_CONTINUE:
                flavor = struct.unpack_from(">H", msg, HEADER_LEN)[0] & 0x7FFF
                if flavor == PCL["CANCEL"]:
                    reply(client, msg, kind, [success_parcel(), make_parcel(PCL["ENDREQUEST"])])
                    bodies = None
                    continue
                body, done = bodies.chunk(False)
                reply(client, msg, kind, body)
                if done:
                    bodies = None
                continue
            m = MARKER.search(msg) if kind == KIND_START else None
            if m:
                limit = 1 << 20
                for flavor_name in ("BIGRESP", "RESP"):
                    i = msg.find(struct.pack(">HH", PCL[flavor_name], 8), HEADER_LEN)
                    if i >= 0 and flavor_name == "BIGRESP":
                        limit = struct.unpack_from(">I", msg, i + 4)[0]
                        break
                bodies = Bodies(int(m.group(1)), limit)
                body, done = bodies.chunk(True)
                reply(client, msg, kind, body)
                if done:
                    bodies = None
                continue
            upstream.sendall(msg)
            client.sendall(recv_message(upstream))
    except (EOFError, OSError):
        pass
    finally:
        client.close()
        upstream.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway-port", type=int, required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(8)
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c, args.gateway_port), daemon=True).start()


if __name__ == "__main__":
    main()
