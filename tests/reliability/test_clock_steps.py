"""Steps of the wall clock while a read waits change neither when it fails nor
whether it does: deadlines run on the monotonic clock.

The session runs in a child process under libfaketime, whose wall clock this
process steps an hour forward and back, over and over, by rewriting the
timestamp file the child reads on every clock call. The call under test holds
the interpreter lock, so the steps must come from outside the process."""

import os
import subprocess
import sys
import time

import pytest

DEADLINE_S = 0.3

SESSION = """
import sys, time
import usb_device, virtual_device

real_offset, scenario = float(sys.argv[1]), sys.argv[2]

def clock_steps_seen(seconds):
    # Hours between this process's wall clock and the real one, as sampled.
    seen, end = set(), time.monotonic() + seconds
    while time.monotonic() < end:
        seen.add(round((time.time() - time.monotonic() - real_offset) / 3600))
    return seen

device = virtual_device.plug(0x0403, 0x6014)
sensor = usb_device.UsbDevice(0x0403, 0x6014, 300)
if scenario == "late answer":
    virtual_device.set_timing(True)
    device.set_answer_delay_us(150_000)
else:
    device.inject(virtual_device.Fault.NO_ANSWER)
seen = clock_steps_seen(0.05)
started = time.monotonic()
try:
    sensor.set_timer(10)
    outcome = "ok"
except RuntimeError as error:
    outcome = str(error)
waited = time.monotonic() - started
seen |= clock_steps_seen(0.05)
print(outcome, waited, *sorted(seen), sep="|")
"""


def run_with_clock_steps(scenario, timestamp_file, env):
    timestamp_file.write_text("+0")
    real_offset = time.time() - time.monotonic()
    child = subprocess.Popen(
        [sys.executable, "-c", SESSION, repr(real_offset), scenario],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    staged = timestamp_file.with_suffix(".next")
    hour, started = 3600, time.monotonic()
    while child.poll() is None and time.monotonic() - started < 60:
        staged.write_text(f"{hour:+d}")
        os.replace(staged, timestamp_file)  # the child never sees a half-written file
        hour = -hour
        time.sleep(0.001)
    if child.poll() is None:
        child.kill()
    stdout, stderr = child.communicate()
    assert child.returncode == 0, stderr
    outcome, waited, *seen = stdout.strip().split("|")
    # The steps really reached the child, on both sides of the call.
    assert set(seen) >= {"-1", "1"}, stdout
    return outcome, float(waited)


@pytest.mark.parametrize(
    "scenario, outcome, earliest, latest",
    [
        # Silence fails once the deadline has passed: not early on a step forward,
        # not an hour late on a step back.
        ("silence", "Device read timeout", DEADLINE_S, DEADLINE_S + 2),
        # An answer inside the deadline still succeeds whatever the wall clock says.
        ("late answer", "ok", 0.15, DEADLINE_S + 2),
    ],
)
def test_wall_clock_steps_during_a_read_change_nothing(faketime_env, tmp_path, scenario, outcome, earliest, latest):
    timestamp_file = tmp_path / "faketime"
    env = faketime_env(FAKETIME_TIMESTAMP_FILE=str(timestamp_file))
    actual, waited = run_with_clock_steps(scenario, timestamp_file, env)
    assert actual == outcome
    assert earliest <= waited < latest
