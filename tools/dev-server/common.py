"""What the development server's modules share: the error that becomes an HTTP answer, and the
write that a reader never sees half done.

    raise ApiError(404, "Task not found", "node n-1: no task 7")   # answer status, detail, log note
    write_atomically("/srv/releases/worker-node-update.json", data, 0o644)
"""

import os
import sys

# The one atomic write, shared with the release tools that write and sign manifests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "scripts"))
from release_manifest import write_atomically  # noqa: E402,F401


class ApiError(Exception):
    """A request refused: the HTTP status, the detail the answer carries, the note for the log."""

    def __init__(self, status, detail, note=""):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.note = note or detail
