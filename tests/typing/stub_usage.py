"""Uses of _quarvel for the type checkers (scripts/check-types.sh); never run.

`uses` calls each of the ten functions as its stub allows and must check
clean, strictly. Each line marked `# rejected` is a misuse that each checker
must report, and nothing else may be reported.
"""
# pyright: strict
from collections.abc import Sequence

import _quarvel


def uses(source: str, cache_keys: Sequence[str]) -> list[str]:
    module = _quarvel.parse_to_json(source)
    resolved = _quarvel.resolve_json(module, '{"batch": 4, "depth": 2}')
    names: list[str] = _quarvel.__all__
    return names + [
        _quarvel.fmt_source(source),
        _quarvel.fmt_source(source, width=80),
        _quarvel.fmt_file("model.qrv", width=60),
        _quarvel.fmt_json(module, width=120),
        _quarvel.check_file("model.qrv"),
        _quarvel.check_json(module),
        _quarvel.infer_axes_json(module),
        _quarvel.flatten_json(resolved, "main"),
        _quarvel.flatten_json(resolved, "main", ["kv.0"]),
        _quarvel.flatten_json(module_json=resolved, entry="main", cache_keys=("kv.0", "kv.1")),
        _quarvel.load_flat_json("model.qrv", "model.toml"),
        _quarvel.load_flat_json("model.qrv", "model.toml", "main", cache_keys),
        _quarvel.load_flat_json("model.qrv", "model.toml", entry="step", cache_keys=[]),
    ]


def line_count(source: str) -> int:
    return _quarvel.fmt_source(source)  # rejected: every function returns str


def misuses(source: str) -> None:
    _quarvel.fmt_source(source, 80)  # rejected: width is keyword-only
    _quarvel.check_file("model.qrv", width=80)  # rejected: check_file takes no width
    _quarvel.flatten_json(source, "main", cache_keys=None)  # rejected: a sequence, not None
