#!/usr/bin/env bash
# Checks both ways of installing _quarvel, each into a fresh venv of the
# interpreter the module is built for, with imports and calls from outside the
# source tree:
# - `cmake --install BUILD_DIR --prefix VENV`: the module, its typing stub
#   beside it and the stub-only package _quarvel-stubs;
# - `pip install .` with no package index (the in-tree build backend):
#   `pip list` shows the distribution, `pip wheel .` gives a wheel whose RECORD
#   matches its files, type checkers find the types (scripts/check-types.sh),
#   and `pip uninstall` removes every file, after which the import fails.
#
#   scripts/check-install.sh [BUILD_DIR]     (default: build/default)
#
# The type checks need node with npm and mypy (scripts/install-deps.sh
# --type-check).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build/default}")
python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$python" ] || { echo "no interpreter recorded in $build/CMakeCache.txt" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PYTHONPATH
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1

# Imports _quarvel with the venv's interpreter, from /, and calls it; checks
# that the module and its stubs come from the venv's site-packages.
check_import() {
  (cd / && "$1/bin/python" -I - "$1" <<'PY'
import inspect, json, os, sys, sysconfig
import _quarvel

venv = sys.argv[1]
site = sysconfig.get_path("platlib")
assert sys.prefix == venv, (sys.prefix, venv)
assert os.path.dirname(_quarvel.__file__) == site, (_quarvel.__file__, site)
for stub in ("_quarvel.pyi", "_quarvel-stubs/__init__.pyi"):
    assert os.path.isfile(os.path.join(site, stub)), stub
source = "f(x: f32[2]) -> (y: f32[2]) {\n  y: f32[2] = map[relu](x)\n}\n"
assert _quarvel.fmt_source(source) == source
report = json.loads(_quarvel.check_json(_quarvel.parse_to_json(source)))
assert report["errors"] == [], report
print(f"_quarvel {inspect.signature(_quarvel.fmt_file)} imported from {site}")
PY
  )
}

echo "== cmake --install"
"$python" -m venv "$work/cmake"
cmake --install "$build" --prefix "$work/cmake" >/dev/null
check_import "$work/cmake"

echo "== pip install ."
venv=$work/pip
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet "$root"
check_import "$venv"
"$venv/bin/python" -m pip list --format=freeze | tee "$work/list"
grep -qx 'quarvel==[0-9.]*' "$work/list" || { echo "pip list does not show quarvel" >&2; exit 1; }

echo "== pip wheel ."
"$venv/bin/python" -m pip wheel --quiet --wheel-dir "$work/wheels" "$root"
"$venv/bin/python" - "$work"/wheels/*.whl <<'PY'
import base64, csv, hashlib, io, os, sys, sysconfig, zipfile

path = sys.argv[1]
soabi = sysconfig.get_config_var("SOABI").split("-")[1]
platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
tag = f"cp{sys.version_info.major}{sys.version_info.minor}-cp{soabi}-{platform}"
name = os.path.basename(path)
assert name.endswith(f"-{tag}.whl"), (name, tag)
with zipfile.ZipFile(path) as wheel:
    names = wheel.namelist()
    dist_info = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
    assert len(dist_info) == 1, dist_info
    dist_info = dist_info.pop()
    assert f"Tag: {tag}" in wheel.read(f"{dist_info}/WHEEL").decode().splitlines()
    assert "Name: quarvel" in wheel.read(f"{dist_info}/METADATA").decode().splitlines()
    rows = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
    assert sorted(r[0] for r in rows) == sorted(names), (rows, names)
    for file, digest, size in rows:
        if file == f"{dist_info}/RECORD":
            assert digest == size == "", (file, digest, size)
            continue
        data = wheel.read(file)
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, size) == (f"sha256={expected}", str(len(data))), file
    module = "_quarvel" + sysconfig.get_config_var("EXT_SUFFIX")
    for file in (module, "_quarvel.pyi", "_quarvel-stubs/__init__.pyi"):
        assert file in names, (file, names)
print(f"{name}: {len(rows)} files, RECORD matches")
PY

echo "== type checks"
bash "$root/scripts/check-types.sh" "$venv"

echo "== pip uninstall"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
ls "$site" | sort >"$work/installed"
"$venv/bin/python" -m pip uninstall --yes --quiet quarvel
if (cd / && "$venv/bin/python" -I -c 'import _quarvel' 2>/dev/null); then
  echo "_quarvel still imports after pip uninstall" >&2
  exit 1
fi
left=$(ls "$site" | grep -i quarvel || true)
[ -z "$left" ] || { echo "pip uninstall left: $left" >&2; exit 1; }
echo "pip uninstall removed $(comm -23 "$work/installed" <(ls "$site" | sort) | paste -sd' ')"
echo "install check passed"
