#!/usr/bin/env bash
# Checks that type checkers find the types of an installed _quarvel with no
# set-up: pyright (from the npm registry) against the venv, and Debian's mypy
# against the same stub files copied into a 3.11 venv (mypy 1.0.1 cannot query
# a 3.13 interpreter). tests/typing/stub_usage.py must check clean but for its
# lines marked `# rejected`, and each checker must report exactly those lines.
#
#   scripts/check-types.sh VENV     (a 3.13 venv with the quarvel distribution)
#
# Needs node with npm, and mypy (scripts/install-deps.sh --type-check). pyright
# is installed into build/type-check once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$(realpath "$1")
pyright_version=1.1.414

fixture=tests/typing/stub_usage.py
expected=$(grep -n '# rejected:' "$fixture" | cut -d: -f1 | paste -sd' ')
[ "$(wc -w <<<"$expected")" -eq 4 ] || { echo "$fixture: expected 4 marked misuses: $expected" >&2; exit 1; }

tools=$root/build/type-check
pyright=$tools/node_modules/.bin/pyright
if ! { [ -x "$pyright" ] && "$pyright" --version | grep -qx "pyright $pyright_version"; }; then
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-audit --no-fund --loglevel=error "pyright@$pyright_version"
fi
command -v mypy >/dev/null || { echo "no mypy: run scripts/install-deps.sh --type-check" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$fixture" "$work/"  # checked from a folder holding no _quarvel of its own
cd "$work"
unset MYPYPATH PYTHONPATH

# Compares the lines a checker reported (its name, then the lines) with the
# marked ones.
same_lines() {
  local name=$1 got
  got=$(sort -n -u <<<"$2" | paste -sd' ')
  if [ "$got" != "$expected" ] || [ "$(grep -c . <<<"$2")" -ne 4 ]; then
    echo "$name reported lines [$(paste -sd' ' <<<"$2")], expected one error on each of [$expected]" >&2
    return 1
  fi
  echo "$name: 4 errors, on the marked lines $expected"
}

echo "== pyright $pyright_version, with $venv/bin/python"
"$pyright" --outputjson --pythonpath "$venv/bin/python" stub_usage.py >pyright.json || true
"$venv/bin/python" - pyright.json <<'PY'
import json, sys
for d in json.load(open(sys.argv[1]))["generalDiagnostics"]:
    print(f"stub_usage.py:{d['range']['start']['line'] + 1}: {d['severity']}: {d['message']}")
PY
same_lines pyright "$("$venv/bin/python" -c '
import json, sys
for d in json.load(open(sys.argv[1]))["generalDiagnostics"]:
    print(d["range"]["start"]["line"] + 1)' pyright.json)"

# The stub files as pip installed them (from the distribution's RECORD), at
# the same paths in a 3.11 venv's site-packages.
echo "== $(mypy --version), with the stub files in a 3.11 venv"
/usr/bin/python3 -m venv --without-pip venv311
"$venv/bin/python" - "$work/venv311" <<'PY'
import importlib.metadata, os, shutil, sys, sysconfig
site = sysconfig.get_path("platlib", vars={"base": sys.argv[1], "platbase": sys.argv[1],
                                          "py_version_short": "3.11"})
stubs = [f for f in importlib.metadata.distribution("quarvel").files if f.suffix == ".pyi"]
assert stubs, "the quarvel distribution installed no .pyi file"
for f in stubs:
    os.makedirs(os.path.join(site, os.path.dirname(str(f))), exist_ok=True)
    shutil.copy(f.locate(), os.path.join(site, str(f)))
    print("copied", f)
PY
mypy --strict --no-incremental --python-executable venv311/bin/python stub_usage.py >mypy.out || true
cat mypy.out
# Every error must be one of these lines, and name the fixture.
[ "$(grep -c ' error: ' mypy.out)" -eq "$(grep -c '^stub_usage\.py:[0-9]*: error: ' mypy.out)" ] ||
  { echo "mypy reported errors outside stub_usage.py" >&2; exit 1; }
same_lines mypy "$(sed -n 's/^stub_usage\.py:\([0-9]*\): error: .*/\1/p' mypy.out)"
