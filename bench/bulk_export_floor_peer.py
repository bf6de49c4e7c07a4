#!/usr/bin/env python3
"""The peer of the bulk export floor (bulk_export_bench --floor).

Builds, with the local gateway's own code, the message that the gateway's
export replay sends for every block request of the benchmark: the rows of
the benchmark's 100-row table (INTEGER, VARCHAR(20), FLOAT), repeated to
BLOCK_ROWS rows, as one block (success parcel, a record parcel per row,
end of statement, end of request) in one message. Then serves it on a TCP
port of the loopback: on every connection, each request of REQUEST_BYTES
bytes is answered with that message, until the client closes.

    bulk_export_floor_peer.py BLOCK_ROWS REQUEST_BYTES

Prints one JSON line first: {"port": P, "message_bytes": M, "rows": BLOCK_ROWS}.
"""
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from testgw import otypes  # noqa: E402
from testgw.bulk_export import block_parcels  # noqa: E402
from testgw.engine import Column  # noqa: E402
from testgw.wire import make_message  # noqa: E402


def block_message(block_rows):
    columns = [Column("a", otypes.parse_type("INTEGER")), Column("b", otypes.parse_type("VARCHAR(20)")),
               Column("c", otypes.parse_type("FLOAT"))]
    table = [(x, f"r{x}", x / 7.0) for x in range(1, 101)]
    rows = (table * (block_rows // len(table) + 1))[:block_rows]
    parcels = block_parcels(columns, rows, {"empty_shape": "endstatement"}, shape="endstatement")
    return make_message(3, 2, parcels)


def serve(conn, message, request_bytes):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            got = 0
            while got < request_bytes:
                chunk = conn.recv(request_bytes - got)
                if not chunk:
                    return
                got += len(chunk)
            conn.sendall(message)


def main():
    block_rows, request_bytes = int(sys.argv[1]), int(sys.argv[2])
    message = block_message(block_rows)
    srv = socket.create_server(("127.0.0.1", 0))
    print(json.dumps({"port": srv.getsockname()[1], "message_bytes": len(message), "rows": block_rows}), flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, message, request_bytes), daemon=True).start()


if __name__ == "__main__":
    main()
