"""Shared fixtures of the Python tests."""
import os
import subprocess
import sys
import textwrap

import pytest


def pytest_configure(config):
    import hostxpu
    if not hasattr(hostxpu, "_testing"):
        raise pytest.UsageError("hostxpu was built without its test hooks hostxpu._testing: "
                                "configure with -DHOSTXPU_TESTING=ON (scripts/test.sh does)")


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter whose environment adds `env`, for
    settings that must hold from process start (HOSTXPU_DEVICES, HOSTXPU_GUARD_PAGES).
    With `timeout` (seconds), a script that hangs fails the test with TimeoutExpired."""

    def run(script, timeout=None, **env):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                              env=dict(os.environ, **env), capture_output=True, text=True,
                              timeout=timeout)

    return run
