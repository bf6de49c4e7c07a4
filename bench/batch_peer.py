"""Bench peer of the batch benchmark: relays a session to the local gateway
(logon, set-up statements) and answers a Start message whose request text
holds "BENCH_BATCH" itself: it counts the data parcels (one per row) and
answers success with that activity count, so that the client's batch path,
not the gateway's SQL engine, is what is measured.

    /usr/bin/python3 bench/batch_peer.py --gateway-port N [--port 0]

Prints {"port": P} once listening, and {"rows": R, "messages": M} on its
standard error each time a batch request has been answered."""
import argparse
import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testgw.wire import HEADER_LEN, PCL, body_length, make_message, make_parcel, success_parcel  # noqa: E402

KIND_START = 5
ACT_INSERT = 2
MARKER = b"BENCH_BATCH"
DATA = (PCL["INDICDATA"], PCL["MULTIPARTINDICDATA"])


def recv_exact(sock, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:], n - got)
        if not k:
            raise EOFError
        got += k
    return bytes(buf)


def recv_message(sock):
    header = recv_exact(sock, HEADER_LEN)
    return header + recv_exact(sock, body_length(header))


def count_rows(msg):
    """The data parcels of a Start message (parcel headers walked, 8-byte form when bit 15 is set)."""
    rows, i, n = 0, HEADER_LEN, len(msg)
    unpack = struct.unpack_from
    while i + 4 <= n:
        raw, length = unpack(">HH", msg, i)
        if raw & 0x8000:
            length = unpack(">I", msg, i + 4)[0]
        if (raw & 0x7FFF) in DATA:
            rows += 1
        if length <= 0:
            break
        i += length
    return rows


def reply(sock, request, kind, body):
    h = bytearray(make_message(2, kind, [], session=struct.unpack_from(">I", request, 20)[0],
                               nonce=struct.unpack_from(">Q", request, 24)[0],
                               request=struct.unpack_from(">I", request, 32)[0], flags=6))
    struct.pack_into(">H", h, 3, (len(body) >> 16) & 0xFFFF)
    struct.pack_into(">H", h, 8, len(body) & 0xFFFF)
    sock.sendall(bytes(h) + body)


def serve(client, gateway_port):
    upstream = socket.create_connection(("127.0.0.1", gateway_port))
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    total, messages = 0, 0
    try:
        while True:
            msg = recv_message(client)
            if msg[2] == KIND_START and msg.find(MARKER, HEADER_LEN, HEADER_LEN + 4096) >= 0:
                rows = count_rows(msg)
                total += rows
                messages += 1
                reply(client, msg, KIND_START, success_parcel(activity_count=rows, activity_type=ACT_INSERT)
                      + make_parcel(PCL["ENDSTATEMENT"], struct.pack(">H", 1)) + make_parcel(PCL["ENDREQUEST"]))
                print(json.dumps({"rows": total, "messages": messages}), file=sys.stderr, flush=True)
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
