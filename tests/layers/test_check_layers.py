"""The layer check (scripts/check_layers.py) on a small tree of its own: each
way of spelling an include of a higher layer fails it, includes of the own
and lower layers and of system headers pass."""
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"
HEADERS = ["base/b.h", "driver/protocol/p.h", "driver/request/r.h", "driver/bulk/k.h", "include/ostrelda.h"]

CASES = [
    # (including file, its text, whether the check passes)
    ("driver/request/x.cpp", '#include "driver/bulk/k.h"\n', False),
    ("driver/request/x.cpp", "#include <driver/bulk/k.h>\n", False),
    ("driver/request/x.cpp", '#include "../bulk/k.h"\n', False),
    ("driver/request/x.h", '#include "driver/request/../bulk/k.h"\n', False),
    ("driver/request/x.cpp", '  #  include "driver/bulk/k.h"  // spaced, with a comment\n', False),
    ("driver/request/x.cpp", '#define BULK "driver/bulk/k.h"\n#include BULK\n', False),
    ("security/x.cpp", '#include "driver/protocol/p.h"\n', False),
    ("base/x.cpp", '#include "../driver/protocol/p.h"\n', False),
    ("driver/request/x.cpp", '#include "driver/request/r.h"\n#include "r.h"\n', True),
    ("driver/request/x.cpp", '#include "../../base/b.h"\n#include <base/b.h>\n#include "driver/protocol/p.h"\n', True),
    ("driver/bulk/x.cpp", '#include "../request/r.h"\n', True),
    ("security/x.cpp", '#include "base/b.h"\n#include <vector>\n#include <openssl/ssl.h>\n', True),
    ("driver/request/x.cpp", '#include "ostrelda.h"\n#include <ostrelda.h>\n', True),
]


@pytest.mark.parametrize("path,text,passes", CASES)
def test_upward_includes_fail_the_check_in_every_spelling(tmp_path, path, text, passes):
    for h in HEADERS:
        (tmp_path / h).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / h).write_text("#pragma once\n")
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text(text)
    r = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True)
    assert (r.returncode == 0) == passes, r.stdout + r.stderr
    if not passes:
        assert r.stdout.startswith(f"{path}:"), r.stdout
