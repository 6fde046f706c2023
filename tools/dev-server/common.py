"""What the development server's modules share: the error that becomes an HTTP answer, and the
write that a reader never sees half done.

    raise ApiError(404, "Task not found", "node n-1: no task 7")   # answer status, detail, log note
    write_atomically("/srv/releases/worker-node-update.json", data, 0o644)
"""

import os
import tempfile


class ApiError(Exception):
    """A request refused: the HTTP status, the detail the answer carries, the note for the log."""

    def __init__(self, status, detail, note=""):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.note = note or detail


def write_atomically(path, data, mode):
    """Writes bytes under a temporary name in the same folder, sets mode and renames the file into
    place, so that a waiting reader finds the old file or the whole new one."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
