"""``python -m kestrin``: the same as the ``kestrin`` command."""

import sys

from .cli import main

sys.exit(main())
