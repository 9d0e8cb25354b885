"""PEP 517 build backend of the `quarvel` distribution (the `_quarvel` module).

pyproject.toml names this module with `backend-path`, and it needs nothing
beyond the standard library, so pip builds the wheel with no package index.

The CMake install rules are the one place that says what is installed: a wheel
is the project's CMake build (its own build folder, build/wheel), installed
with `cmake --install --prefix STAGING`, then packed with its dist-info. The
wheel is for the interpreter that runs this backend; its tag comes from that
interpreter's sysconfig.

Hooks: build_wheel, prepare_metadata_for_build_wheel and
get_requires_for_build_wheel (nothing).
"""
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(ROOT, "build", "wheel")
# The install rules put the module here under the staging prefix
# (QUARVEL_INSTALL_PYTHONDIR); it is the root of the wheel.
SITE_DIR = "site-packages"
# Zip entries get this fixed time, so that a rebuild of the same files gives
# the same wheel.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    for key in ("name", "version"):
        if not isinstance(project.get(key), str):
            raise RuntimeError(f"pyproject.toml: [project] needs a string '{key}'")
    return project


def _dist_info_name(project):
    # Wheel file names escape every run of -_. in the name as one underscore.
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return f"{name}-{project['version']}"


def _tag():
    """interpreter-abi-platform of the running interpreter, e.g. cp313-cp313-linux_x86_64."""
    soabi = sysconfig.get_config_var("SOABI") or ""
    if sys.implementation.name != "cpython" or not soabi.startswith("cpython-"):
        raise RuntimeError(f"the module is a CPython extension; this is {sys.implementation.name} "
                           f"(SOABI {soabi!r})")
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = "cp" + soabi.split("-")[1]  # cpython-313-x86_64-linux-gnu: cp313
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{interpreter}-{abi}-{platform}"


def _metadata(project):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _wheel_file(tag):
    return ("Wheel-Version: 1.0\nGenerator: quarvel_backend\nRoot-Is-Purelib: false\n"
            f"Tag: {tag}\n")


def _write_dist_info(directory, project, tag):
    dist_info = _dist_info_name(project) + ".dist-info"
    os.makedirs(os.path.join(directory, dist_info), exist_ok=True)
    for name, text in (("METADATA", _metadata(project)), ("WHEEL", _wheel_file(tag))):
        with open(os.path.join(directory, dist_info, name), "w", encoding="utf-8") as f:
            f.write(text)
    return dist_info


def _run(*command):
    print("+", " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True)


def _cmake_build(staging):
    """Configures and builds the module in BUILD_DIR and installs it under staging."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is not on PATH: run scripts/install-deps.sh first")
    # The real interpreter, not a venv's link to it or a pyenv shim.
    python = os.path.realpath(sys.executable)
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    configure = [cmake, "-S", ROOT, "-B", BUILD_DIR]
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            recorded = re.search(r"^Python_EXECUTABLE:[A-Z]*=(.*)$", f.read(), re.M)
        if recorded is None or recorded.group(1) != python:
            shutil.rmtree(BUILD_DIR)  # built for another interpreter
    if not os.path.exists(cache) and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    _run(*configure, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython_EXECUTABLE={python}",
         "-DQUARVEL_BENCH=OFF", "-DQUARVEL_CPP_TESTS=OFF", "-DQUARVEL_FUZZ=OFF",
         "-DQUARVEL_SANITIZE=OFF", f"-DQUARVEL_INSTALL_PYTHONDIR={SITE_DIR}")
    _run(cmake, "--build", BUILD_DIR, "--target", "_quarvel")
    _run(cmake, "--install", BUILD_DIR, "--prefix", staging, "--strip")


def _staged_files(staging):
    """Paths relative to staging/site-packages of every installed file."""
    files = []
    for directory, _, names in os.walk(staging):
        for name in names:
            path = os.path.relpath(os.path.join(directory, name), staging)
            if not path.startswith(SITE_DIR + os.sep):
                raise RuntimeError(f"cmake --install wrote {path}, outside {SITE_DIR}/")
            files.append(path[len(SITE_DIR) + 1:])
    module = "_quarvel" + sysconfig.get_config_var("EXT_SUFFIX")
    if module not in files:
        raise RuntimeError(f"cmake --install did not write {module} (it wrote {sorted(files)})")
    return sorted(files)


def _record_row(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [path, f"sha256={digest}", str(len(data))]


def _add(wheel, path, data, mode=0o644):
    info = zipfile.ZipInfo(path, ZIP_TIME)
    info.external_attr = (mode & 0o777 | 0o100000) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    wheel.writestr(info, data)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory, _project(), _tag())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project, tag = _project(), _tag()
    wheel_name = f"{_dist_info_name(project)}-{tag}.whl"
    with tempfile.TemporaryDirectory(prefix="quarvel-wheel-") as tmp:
        staging = os.path.join(tmp, "staging")
        _cmake_build(staging)
        files = _staged_files(staging)
        dist_info = _write_dist_info(tmp, project, tag)
        record = []
        partial = os.path.join(wheel_directory, wheel_name + ".part")
        with zipfile.ZipFile(partial, "w") as wheel:
            for path in files:
                source = os.path.join(staging, SITE_DIR, path)
                with open(source, "rb") as f:
                    data = f.read()
                _add(wheel, path, data, os.stat(source).st_mode)
                record.append(_record_row(path, data))
            for name in ("METADATA", "WHEEL"):
                with open(os.path.join(tmp, dist_info, name), "rb") as f:
                    data = f.read()
                _add(wheel, f"{dist_info}/{name}", data)
                record.append(_record_row(f"{dist_info}/{name}", data))
            record.append([f"{dist_info}/RECORD", "", ""])
            text = io.StringIO()
            csv.writer(text, lineterminator="\n").writerows(record)
            _add(wheel, f"{dist_info}/RECORD", text.getvalue().encode())
        os.replace(partial, os.path.join(wheel_directory, wheel_name))
    return wheel_name
