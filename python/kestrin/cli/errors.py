"""What a command's failure becomes: the exit statuses and the one error
class the commands raise to end with one line on stderr.

Kept apart from the package's ``__init__`` so that the command modules and
the helpers beside them import it without reaching back up into the
package that imports them.
"""

from __future__ import annotations

from ..errors import KestrinError

__all__ = ["EXIT_FAIL", "EXIT_INTERRUPTED", "EXIT_OK", "EXIT_USAGE", "CliError"]

EXIT_OK = 0
EXIT_FAIL = 1
EXIT_USAGE = 2  # argparse's own, for a command line it refuses
EXIT_INTERRUPTED = 130


class CliError(KestrinError):
    """A failure reported as one line on stderr and exit status 1."""
