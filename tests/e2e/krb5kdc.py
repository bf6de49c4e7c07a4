"""A throwaway MIT Kerberos realm for the end-to-end tests, and a child
process that runs library calls with that realm's environment.

Kdc(workdir) writes krb5.conf and kdc.conf into workdir, creates the realm's
database there (kdb5_util, with a random master password that lives only in
that folder's stash), adds the user principals with keys in a client keytab
and the database's service principal OSTRELDA/localhost with its key in a
service keytab (kadmin.local), and starts krb5kdc in the foreground on a
free loopback port. Nothing outside workdir is read or written: every
process gets KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5_KTNAME, KRB5_CLIENT_KTNAME,
KRB5CCNAME and KRB5RCACHENAME pointing into it (client_env, service_env).

run_client(lib, calls, env) runs create/close/setenv/unsetenv calls of the
library in one child process with that environment and returns the results.
"""
import json
import os
import pathlib
import secrets
import subprocess
import time

from gwprocess import PYTHON, START_TIMEOUT, free_port, port_open, spawn, stop_process
from timescale import HANG_GUARD

REALM = "OSTRELDA.TEST"
SERVICE = "OSTRELDA/localhost"
PROGRAMS = ["/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"]


class Kdc:
    def __init__(self, workdir, users=("alice",)):
        for p in PROGRAMS:
            if not os.access(p, os.X_OK):
                raise RuntimeError(f"{p} is missing: run scripts/setup.sh (krb5-kdc, krb5-admin-server)")
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.krb5_conf = self.dir / "krb5.conf"
        self.kdc_conf = self.dir / "kdc.conf"
        self.client_keytab = self.dir / "client.keytab"
        self.service_keytab = self.dir / "service.keytab"
        self.krb5_conf.write_text(f"""[libdefaults]
    default_realm = {REALM}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    forwardable = true
    udp_preference_limit = 1
[realms]
    {REALM} = {{
        kdc = 127.0.0.1:{self.port}
    }}
[domain_realm]
    localhost = {REALM}
""")
        self.kdc_conf.write_text(f"""[kdcdefaults]
    kdc_ports = {self.port}
    kdc_tcp_ports = {self.port}
[realms]
    {REALM} = {{
        database_name = {self.dir}/principal
        key_stash_file = {self.dir}/stash
        acl_file = {self.dir}/kadm5.acl
        max_life = 1h
    }}
[logging]
    kdc = FILE:{self.dir}/kdc.log
""")
        (self.dir / "kadm5.acl").write_text("")
        self.env = dict(os.environ, KRB5_CONFIG=str(self.krb5_conf), KRB5_KDC_PROFILE=str(self.kdc_conf))
        self._run(["/usr/sbin/kdb5_util", "-r", REALM, "create", "-s", "-P", secrets.token_hex(16)])
        for user in users:
            self.kadmin(f"addprinc -randkey {user}")
            self.kadmin(f"ktadd -k {self.client_keytab} {user}")
        self.kadmin(f"addprinc -randkey {SERVICE}")
        self.kadmin(f"ktadd -k {self.service_keytab} {SERVICE}")
        self.proc = spawn(["/usr/sbin/krb5kdc", "-n", "-r", REALM, "-P", str(self.dir / "kdc.pid")],
                          env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while not port_open(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("krb5kdc did not start: " + self.log())
            time.sleep(0.05)

    def _run(self, argv):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=HANG_GUARD)
        if r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {r.stdout}{r.stderr}")
        return r.stdout

    def kadmin(self, query):
        return self._run(["/usr/sbin/kadmin.local", "-r", REALM, "-q", query])

    def log(self):
        p = self.dir / "kdc.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def client_env(self, name="client"):
        """The environment of a client process: the realm and the client keytab, its own cache."""
        return dict(os.environ, KRB5_CONFIG=str(self.krb5_conf), KRB5_CLIENT_KTNAME=str(self.client_keytab),
                    KRB5CCNAME=f"FILE:{self.dir}/{name}.ccache", KRB5_KTNAME=str(self.dir / "none.keytab"))

    def service_env(self):
        """The environment of the gateway: the realm and the service keytab."""
        return {"KRB5_CONFIG": str(self.krb5_conf), "KRB5_KTNAME": str(self.service_keytab),
                "KRB5RCACHENAME": f"file2:{self.dir}/service.rcache",
                "KRB5CCNAME": f"FILE:{self.dir}/service.ccache"}

    def stop(self):
        stop_process(self.proc, grace=5)


RESULT_MARK = "@@result "
_CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[2])
import ostrelda_ctypes
api = ostrelda_ctypes.Api(ostrelda_ctypes.load(sys.argv[1]))
results = []
for call in json.load(sys.stdin):
    op = call["op"]
    if op == "create":
        err, h = api.create(call["params"], log=call.get("log", 0))
        results.append({"err": err, "handle": h})
    elif op == "close":
        results.append({"err": api.close(results[-1]["handle"])})
    elif op == "setenv":
        os.environ[call["name"]] = call["value"]
        results.append({})
    elif op == "unsetenv":
        os.environ.pop(call["name"], None)
        results.append({})
sys.stdout.flush()
sys.stderr.write("@@result " + json.dumps(results) + "\n")
"""


def run_client(lib_path, calls, env, timeout=HANG_GUARD):
    """Runs the calls in one child process with env; returns (results, stdout)."""
    proc = subprocess.run([PYTHON, "-c", _CHILD, str(lib_path), str(pathlib.Path(__file__).parent)],
                          input=json.dumps(calls), capture_output=True, text=True, timeout=timeout, env=env)
    marks = [line for line in proc.stderr.splitlines() if line.startswith(RESULT_MARK)]
    assert proc.returncode == 0 and marks, f"child failed ({proc.returncode}): {proc.stderr[-2000:]}"
    return json.loads(marks[-1][len(RESULT_MARK):]), proc.stdout
