"""One module per command: ``HELP``, ``DESCRIPTION`` (and ``EPILOG``),
``add_arguments(parser)`` and ``run(args) -> exit status``. Module level
imports stay light; each ``run`` imports what its work needs."""
