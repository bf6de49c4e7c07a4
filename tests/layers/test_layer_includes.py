"""The include folders the build gives each layer's library: they are the
views of its own and lower layers, include/ and the system's (so no header
of a higher layer is found by a bare name either), and asked with the
compiler itself (__has_include of a header of every layer folder), a layer
finds the headers of its own folder and of lower layers by name, and those
of no other layer (scripts/check_layers.py has the order).

OST_LAYER_INCLUDES names the file CMake writes (tests/layers/CMakeLists.txt):
a line per library, its source folder and its include folders (all of them,
also those its libraries give it); OST_LAYER_VIEWS the folder of the
layers' views in the build tree; OST_CXX the compiler."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import check_layers  # noqa: E402


def layers():
    lines = pathlib.Path(os.environ["OST_LAYER_INCLUDES"]).read_text().splitlines()
    return [tuple(line.split("\t")) for line in lines if line]


def header_of(folder):
    """One header of a layer folder, as it is included by name."""
    first = sorted((ROOT / folder).glob("*.h"))[0]
    return first.name if folder == "include" else f"{folder}/{first.name}"


def test_every_layer_is_probed():
    built = {folder for _, folder, _ in layers()}
    assert built == set(check_layers.RANKS) - {"include"}


@pytest.mark.parametrize("layer", layers(), ids=lambda layer: layer[0])
def test_a_layer_finds_its_own_and_lower_headers_only(tmp_path, layer):
    name, folder, dirs = layer
    views = pathlib.Path(os.environ["OST_LAYER_VIEWS"]).resolve()
    folders = {n: f for n, f, _ in layers()}
    for d in filter(None, dirs.split(";")):
        real = pathlib.Path(d).resolve()
        if real.parent == views and real.name in folders:
            assert check_layers.allowed(folder, folders[real.name]) is None, f"{name} ({folder}) has the view {d}"
        else:
            assert real == ROOT / "include" or not any(real.is_relative_to(t) for t in (ROOT, views.parent)), \
                f"{name} ({folder}) has the include folder {d}, neither a view of a lower layer, include/ nor the system's"
    probe = tmp_path / "probe.cpp"
    probe.write_text("".join(f"#if __has_include(<{header_of(f)}>)\nfound {f}\n#endif\n" for f in check_layers.RANKS))
    cmd = [os.environ["OST_CXX"], "-std=c++20", "-E", "-P", str(probe)] + [f"-I{d}" for d in dirs.split(";") if d]
    r = subprocess.run(cmd, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    found = {line.split()[1] for line in r.stdout.splitlines() if line.startswith("found ")}
    above = {f for f in found if check_layers.allowed(folder, f) is not None}
    assert not above, f"{name} ({folder}) finds the headers of {sorted(above)}"
    assert {folder, "base", "include"} <= found, f"{name} ({folder}) finds only {sorted(found)}"
