"""Python threads sharing one device, and two devices in threads of their own:
every call holds the interpreter lock, so calls run one after another and
every frame arrives whole."""

import sys
import threading

import numpy as np
import pytest

import usb_device
import virtual_device as vd
from documented import PRODUCT_ID, VENDOR_ID
from wire import pattern_frame

OTHER_PRODUCT_ID = 0x6010


def run_threads(targets):
    """Runs each target in its own thread; re-raises the first failure."""
    failures = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # handed to the test thread below
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive(), "a thread never finished"
    if failures:
        raise failures[0]


@pytest.fixture
def fast_switching():
    # Switch threads as often as the interpreter allows, so any call that let
    # go of the lock mid-way would be interleaved with others.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_sharing_a_device_take_turns_and_get_whole_frames(device, fast_switching):
    vd.set_timing(True)  # real waits inside calls: chances for other threads to cut in
    device.set_link_rate(20_000_000)
    device.set_chunk_sizes([1000, 3, 4096])
    device.set_transfer_limits([0, 700])
    start = 0x7F00  # frames pass the clip point
    device.set_pattern(start)
    sensor = usb_device.UsbDevice(VENDOR_ID, PRODUCT_ID, 500)
    wanted = {rows: pattern_frame(rows, start) for rows in (1, 2, 3)}

    def worker(seed):
        def run():
            rng = np.random.default_rng(seed)
            for _ in range(15):
                rows = int(rng.integers(1, 4))
                frame = sensor.read_frame(rows)
                samples, clipped = wanted[rows]
                np.testing.assert_array_equal(frame.samples, samples)
                np.testing.assert_array_equal(frame.clipped, clipped)
                sensor.set_timer(int(rng.integers(0, 102400)))

        return run

    run_threads([worker(seed) for seed in range(4)])
    # One command at a time: 3 start-up commands, then 4 x 15 x 2, numbered in order.
    commands = device.commands()
    assert [command.sequence for command in commands] == list(range(1, 3 + 4 * 15 * 2 + 1))
    assert device.pending() == 0


def test_two_devices_each_in_its_own_thread(fast_switching):
    vd.set_timing(True)
    starts = {PRODUCT_ID: 0, OTHER_PRODUCT_ID: 0x7FF0}
    devices = {product: vd.plug(VENDOR_ID, product) for product in starts}
    for product, device in devices.items():
        device.set_pattern(starts[product])
    sensors = {product: usb_device.UsbDevice(VENDOR_ID, product, 500) for product in starts}

    def worker(product):
        def run():
            wanted, _ = pattern_frame(2, starts[product])
            for _ in range(20):
                np.testing.assert_array_equal(sensors[product].read_frame(2).samples, wanted)

        return run

    run_threads([worker(product) for product in starts])
    for device in devices.values():
        assert [command.code for command in device.commands()] == [1, 2, 12] + [5] * 20
