"""Small TOML files the package reads (demands, scenarios): a path or the
text itself, read whole, with errors that name the file."""

from __future__ import annotations

import tomllib
from pathlib import Path
from typing import Any

__all__ = ["read_toml"]


def read_toml(source: str | Path, what: str) -> tuple[str, dict[str, Any]]:
    """(where, table) of `source`: a pathlib.Path or a one-line string
    ending in .toml is a file, any other string the TOML text itself;
    `where` names it in errors ("TOML text" for text). ValueError, naming
    `what` ("demand", "scenario") and the file, for one that cannot be read
    or does not parse; TypeError for a source of another type."""
    if isinstance(source, Path) or (
        isinstance(source, str) and "\n" not in source and source.endswith(".toml")
    ):
        path = Path(source)
        where = str(path)
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as error:
            raise ValueError(f"cannot read the {what} {where}: {error}") from None
    elif isinstance(source, str):
        where, text = "TOML text", source
    else:
        raise TypeError(f"from_toml takes a path or TOML text, got {source!r}")
    try:
        return where, tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"the {what} {where} does not parse: {error}") from None
