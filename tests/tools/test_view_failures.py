"""usb-device view meeting device failures: each shows in its status and in
the terminal, the view opens the device again and goes on, and the frames it
shows afterwards are whole frames of the sensor, not the rest of an old one."""

import threading

import numpy as np
import pytest

from documented import BAD_ANSWER, BAD_CHUNK, READ_ERROR, TIMEOUT
from served_view import ServedView
from virtual_device import Fault
from wire import timer_value

TIMEOUT_MS = 200
FRAMES_AFTER = 5
# A frame's mean row against the sensor's: its noise is a dozen counts a pixel.
NOISE = 100


class Frames:
    """A sink that keeps the mean row of every frame the view reads."""

    def __init__(self):
        self.means = []
        self.more = threading.Condition()

    def __call__(self, frame):
        with self.more:
            self.means.append(frame.samples.mean(axis=0))
            self.more.notify_all()

    def after(self, count, seconds=20):
        """The mean rows of the count frames that come after this call."""
        with self.more:
            start = len(self.means)
            assert self.more.wait_for(lambda: len(self.means) >= start + count, seconds)
            return self.means[start : start + count]


@pytest.mark.parametrize(
    "fault, arg, expected",
    [
        (Fault.SHORT_DATA, None, TIMEOUT),
        (Fault.NO_ANSWER, None, TIMEOUT),
        (Fault.BAD_CHUNK_TAG, 1, BAD_CHUNK),
        (Fault.BAD_ANSWER_TAG, None, BAD_ANSWER),
        (Fault.READ_ERROR, None, READ_ERROR),
    ],
)
def test_a_failure_shows_and_the_view_goes_on_with_whole_frames(virtual_sensor, capsys, fault, arg, expected):
    frames = Frames()
    with ServedView(exposure=150, timeout_ms=TIMEOUT_MS) as served:
        served.view.acquisition.sinks.append(frames)
        sensor = np.mean(frames.after(FRAMES_AFTER), axis=0)
        virtual_sensor.inject(fault, arg=arg)
        message = f"{expected[0].__name__}: {expected[1]}"
        served.wait_for(lambda status: status.state == "failed" and message in status.message, what="the failure")
        served.wait_for(lambda status: status.state == "running", what="running again")
        for mean in frames.after(FRAMES_AFTER):
            assert np.abs(mean - sensor).max() < NOISE
        assert served.status.exposure == timer_value(virtual_sensor.timer_word) == 150
    terminal = capsys.readouterr().err
    assert f"usb-device view: {message}" in terminal
    assert "usb-device view: the device answers again" in terminal
