"""Files the package writes (tables, charts), by the driver's rules: a file
is replaced whole or not at all, the old one whole until the new one is on
the disk, and nothing but a regular file is ever replaced."""

from __future__ import annotations

import os
import secrets
import stat
from pathlib import Path

__all__ = ["write_file"]


def write_file(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes `data` to `path` through a hidden temporary file beside it,
    synced to the disk and renamed over the target, then the folder synced,
    so that after a crash the target is the old file or the new one. A new
    file gets what the umask leaves of rw-rw-rw-; a symbolic link is
    followed and stays a link. OSError, with the target as it was, when any
    of it fails or the target is not a regular file."""
    target = Path(os.path.realpath(path))
    if target.exists() and not stat.S_ISREG(target.stat().st_mode):
        raise OSError(f"cannot write '{path}': it is not a regular file")
    folder = target.parent
    temporary = None
    try:
        for _ in range(100):
            name = folder / f".{target.name}.trafficsim-{secrets.token_hex(3)}"
            try:
                descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                break
            except FileExistsError:
                continue
        else:
            raise OSError(f"cannot write '{path}': no free temporary name in {folder}")
        temporary = name
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        if target.exists():
            os.chmod(temporary, stat.S_IMODE(target.stat().st_mode))
        os.replace(temporary, target)
        temporary = None
        directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    except OSError as error:
        if str(path) in str(error):
            raise
        raise OSError(error.errno, f"cannot write '{path}': {error.strerror or error}") from None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
