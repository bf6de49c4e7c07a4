"""JSON-lines log of the gateway: one object per line for every event.

Events: "listen", "open", "upgrade", "message" (dir "in": every message
received, with its header fields and parcels; dir "out": every reply sent),
"refused", "fault" and "close". The log never holds a password, a token or a
key: the logon parcel is reduced to the user and account, security tokens
to their lengths.
"""

import json
import threading
import time


class GatewayLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8", buffering=1) if path else None

    def write(self, event, **fields):
        if self._file is None:
            return
        entry = {"ts": round(time.time(), 6), "event": event}
        entry.update(fields)
        line = json.dumps(entry, sort_keys=True, default=str)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None
