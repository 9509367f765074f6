"""Helpers of the scripts that drive the test peers: waiting for a
condition, reading a JSON result file that may not be written yet."""

import json
import time


def wait_for(pred, timeout, step=0.1):
    """pred's first true value within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def read_json(path):
    """The file's JSON, or None when it is missing or not complete."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None
