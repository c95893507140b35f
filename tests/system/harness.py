"""Helpers for system tests: building images, booting QEMU, reading reports."""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")


class Skip(Exception):
    """Raised by a test whose client is not available here."""


def skip(why):
    raise Skip(why)
