"""The network namespace a test run lives in (tools/run-tests.sh). Socket tests call `isolated()` before they change
the namespace's settings or start peers: it answers only when the run made a namespace and the loopback is the
only interface, so nothing a test does can reach or change the machine's own network."""
import os
import socket

SKIP = 77  # the ctest entries' SKIP_RETURN_CODE


def isolated():
    """None inside the test run's namespace; else the reason to skip."""
    names = [n for _, n in socket.if_nameindex()]
    if not os.environ.get("ZUN_TEST_NETNS"):
        return "not inside the test run's network namespace (tools/run-tests.sh makes it)"
    if names != ["lo"]:
        return "the namespace has other interfaces than the loopback: %s" % names
    return None
