"""Imports of the packages a feature needs, failing with how to install them."""

from __future__ import annotations

import sys
from types import ModuleType

from .errors import MissingDependency

__all__ = ["MissingDependency", "require"]


def require(module: str, *, feature: str, install: str, package: str | None = None) -> ModuleType:
    """Import MODULE for FEATURE, or raise :class:`MissingDependency` naming
    the pip requirement INSTALL (such as ``kestrin[plot]``); PACKAGE is the
    distribution's name when it is not the module's (nats-py for nats)."""
    try:
        # __import__ rather than importlib.import_module: it is what an import
        # statement runs, so -X importtime shows these imports as well.
        __import__(module)
        return sys.modules[module]
    except ImportError as exc:
        top = module.partition(".")[0]
        package = package or top
        if isinstance(exc, ModuleNotFoundError) and exc.name in (module, top):
            why = f"{feature} needs {package}"
        else:
            # Installed but broken (a missing library of its own, say): the
            # cause is what the user has to see.
            why = f"{feature} needs {package}, which failed to import ({exc})"
        raise MissingDependency(f"{why}: pip install '{install}'", name=module) from exc
