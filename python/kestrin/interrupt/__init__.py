"""The process-wide stop flag (see :mod:`kestrin.interrupt.interrupt`)."""

from .interrupt import clear, install_signal_handlers, request, requested, restore_signal_handlers

__all__ = ["clear", "install_signal_handlers", "request", "requested", "restore_signal_handlers"]
