"""Plays the user in a browser logon.

Usage: browser_user.py URL LOGFILE [MODE [cafile=PEM] [more arguments]]
MODE "follow" (the default) follows the authorization URL (the provider
redirects to the driver's listener) and reads the answer page; "silent"
connects to the driver's listener named in the URL's redirect_uri and sends
nothing until the driver closes the connection (at most a minute). cafile= names the trust for an https provider. Either way one JSON line with the arguments and
what was seen is appended to LOGFILE."""
import json
import socket
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request

record = {"argv": sys.argv[1:]}
mode = sys.argv[3] if len(sys.argv) > 3 else "follow"
try:
    if mode == "silent":
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)
        port = urllib.parse.urlsplit(query["redirect_uri"][0]).port
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(60)
            ended = s.recv(1) == b""
        record.update(status="silent" if ended else "sent")
    else:
        cafiles = [a[7:] for a in sys.argv[4:] if a.startswith("cafile=")]
        ctx = ssl.create_default_context(cafile=cafiles[0]) if cafiles else None
        with urllib.request.urlopen(sys.argv[1], timeout=20, context=ctx) as r:
            record.update(status=r.status, final_url=r.geturl(), page=r.read().decode(errors="replace"))
except urllib.error.HTTPError as e:
    record.update(status=e.code, final_url=e.geturl(), page=e.read().decode(errors="replace"))
except Exception as e:  # noqa: BLE001 - recorded for the test
    record.update(error=repr(e))
with open(sys.argv[2], "a") as f:
    f.write(json.dumps(record) + "\n")
