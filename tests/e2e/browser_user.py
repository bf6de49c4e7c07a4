"""Plays the user in a browser logon.

Usage: browser_user.py URL LOGFILE [MODE [cafile=PEM] [more arguments]]
MODE "follow" (the default) follows the authorization URL (the provider
redirects to the driver's listener) and reads the answer page. cafile= names
the trust for an https provider. One JSON line with the arguments and what
was seen is appended to LOGFILE. Its own bound (the tests' hang guard) only
guards against a hang."""
import json
import ssl
import sys
import urllib.error
import urllib.request

from timescale import HANG_GUARD

record = {"argv": sys.argv[1:]}
try:
    cafiles = [a[7:] for a in sys.argv[4:] if a.startswith("cafile=")]
    ctx = ssl.create_default_context(cafile=cafiles[0]) if cafiles else None
    with urllib.request.urlopen(sys.argv[1], timeout=HANG_GUARD, context=ctx) as r:
        record.update(status=r.status, final_url=r.geturl(), page=r.read().decode(errors="replace"))
except urllib.error.HTTPError as e:
    record.update(status=e.code, final_url=e.geturl(), page=e.read().decode(errors="replace"))
except Exception as e:  # noqa: BLE001 - recorded for the test
    record.update(error=repr(e))
with open(sys.argv[2], "a") as f:
    f.write(json.dumps(record) + "\n")
