"""usb-device serve seen by PVAccess clients on loopback: frames as the
sensor made them, to every monitor and in order; puts applied, or refused
with an error status while the server goes on; captures through the
recorder with true counts; a device that goes away and comes back."""

import threading

import numpy as np
import pytest
from p4p.client.thread import RemoteError

from conftest import START_S, Server, attributes, image
from documented import PIXELS
from usb_device_cli import open_recording, timer
from usb_device_cli.serve.access import AccessSecurity
from wire import pattern_frame

ROWS, START = 20, 0x1000
FRAMES = 30


def monitored(server, count):
    """The next `count` frames as each of two monitors gets them."""
    got = [[], []]
    more = threading.Condition()

    def keep(frames):
        # Never blocks: the client's callbacks share its workers.
        def on_frame(value):
            with more:
                frames.append(value)
                more.notify_all()

        return on_frame

    # A queue deep enough for a test process on a busy machine: the server squashes updates a client is behind on.
    subscriptions = [
        server.client.monitor(server.prefix + "Frame", keep(frames), request=f"record[queueSize={count + 4}]")
        for frames in got
    ]
    try:
        with more:
            assert more.wait_for(lambda: all(len(frames) >= count for frames in got), START_S)
    finally:
        for subscription in subscriptions:
            subscription.close()
    return [frames[:count] for frames in got]


def test_every_monitor_gets_every_frame_as_the_sensor_made_it(served):
    expected, clipped = pattern_frame(ROWS, START)
    for frames in monitored(served, FRAMES):
        numbers = [frame.uniqueId for frame in frames]
        # The first update is the frame the server held when the monitor began.
        assert numbers == list(range(numbers[0], numbers[0] + FRAMES))
        for frame in frames:
            samples = image(frame)
            assert samples.dtype == np.uint16
            np.testing.assert_array_equal(samples, expected)
            assert [dimension.size for dimension in frame.dimension] == [PIXELS, ROWS]
            assert attributes(frame) == {"ColorMode": 0, "Exposure": timer.applied(100), "Clipped": clipped.sum()}
            assert frame.timeStamp.secondsPastEpoch > 0


def test_the_variables_say_what_the_sensor_does(served):
    assert served.get("State") == "running" and served.get("Message") == ""
    assert served.get("ArraySizeX_RBV") == PIXELS and served.get("Rows") == ROWS
    assert served.get("Exposure_RBV") == timer.applied(100)
    served.wait_for("FrameRate", lambda rate: rate > 0)
    assert served.get("Clipped") == pattern_frame(ROWS, START)[1].sum() > 0


def test_an_exposure_put_is_applied_between_frames(served, virtual_sensor):
    served.put("Exposure", 1234)
    served.wait_for("Exposure_RBV", lambda value: value == 1230)
    assert virtual_sensor.timer_word == timer.word(1234)
    (frames, _) = monitored(served, 3)
    assert attributes(frames[-1])["Exposure"] == 1230


@pytest.mark.parametrize(
    ("name", "value", "error"),
    [
        ("Exposure", -1, "Exposure must be 0 to 102399"),
        ("Exposure", 102400, "Exposure must be 0 to 102399"),
        ("Exposure", "a lot", "Invalid input"),
        ("Rows", 0, "Rows must be 1 to 10000"),
        ("Acquire", 2, "Acquire takes 1 (start) or 0 (stop)"),
        ("NumImages", -5, "NumImages must be 0"),
        ("FilePath", "/etc", "must be in the recording folder"),
        ("FilePath", "../..", "must be in the recording folder"),
        ("FileName", "../outside.h5", "FileName must be a file name"),
        ("State", "running", None),
        ("Capture", 1, "FileName must be a file name"),
    ],
)
def test_a_bad_put_gets_an_error_and_changes_nothing(served, name, value, error):
    before = served.get(name)
    with pytest.raises((RemoteError, ValueError, TypeError)) as refused:
        served.put(name, value)
    if error is not None:
        assert error in str(refused.value)
    assert served.get(name) == before
    assert len(monitored(served, 2)[0]) == 2  # still serving


def test_a_capture_holds_the_frames_of_a_run_and_says_so(served, tmp_path):
    served.put("Acquire", 0)
    served.put("NumImages", 7)
    served.put("FileName", "run.h5")
    served.put("Capture", 1)
    assert served.get("FullFileName_RBV") == str(tmp_path / "run.h5")
    with pytest.raises(RemoteError, match="cannot change while capturing"):
        served.put("Exposure", 500)
    served.put("Acquire", 1)
    served.wait_for("Acquire", lambda value: value == 0)
    assert served.get("NumCaptured_RBV") == 7
    served.put("Capture", 0)
    assert served.get("NumCaptured_RBV") == 7
    samples = open_recording(tmp_path / "run.h5").samples
    np.testing.assert_array_equal(samples, np.broadcast_to(pattern_frame(ROWS, START)[0], (7, ROWS, PIXELS)))


def test_a_capture_never_replaces_a_file(served, tmp_path):
    (tmp_path / "kept.h5").write_bytes(b"precious")
    served.put("FileName", "kept.h5")
    with pytest.raises(RemoteError, match="exists"):
        served.put("Capture", 1)
    assert (tmp_path / "kept.h5").read_bytes() == b"precious"
    assert "exists" in served.get("WriteMessage")


def test_unplug_and_replug_show_in_state_and_message(served, virtual_device_library, tmp_path):
    served.put("FileName", "cut.h5")
    served.put("Capture", 1)
    served.wait_for("NumCaptured_RBV", lambda count: count >= 3)
    virtual_device_library.reset()  # unplugged
    served.wait_for("State", lambda state: state in ("failed", "reopening"))
    served.wait_for("State", lambda state: state == "reopening")
    assert "trying again" in served.get("Message")
    # The capture ended at the failure, with the count the file holds.
    served.wait_for("Capture", lambda value: value == 0)
    captured = served.get("NumCaptured_RBV")
    assert len(open_recording(tmp_path / "cut.h5").samples) == captured >= 3
    assert "Error" in served.get("WriteMessage")
    virtual_device_library.plug().set_pattern(START)
    served.wait_for("State", lambda state: state == "running")
    assert served.get("Message") == ""
    assert len(monitored(served, 2)[0]) == 2


def test_puts_from_a_host_the_access_file_leaves_out_are_refused(virtual_sensor, tmp_path):
    acf = tmp_path / "sensor.acf"
    acf.write_text(
        'HAG(control) { "127.0.0.2" }\nASG(DEFAULT) {\n RULE(1, READ)\n RULE(1, WRITE) { HAG(control) }\n}\n'
    )
    server = Server(tmp_path, access=AccessSecurity(acf))
    try:
        server.wait_for("State", lambda state: state == "running")
        with pytest.raises(RemoteError, match="access-security"):
            server.put("Exposure", 500)
        assert server.get("Exposure") == 100
    finally:
        server.close()


@pytest.mark.parametrize(
    ("rules", "peer", "allowed"),
    [
        ("RULE(1, WRITE) { HAG(control) }", "127.0.0.2:5075", True),
        ("RULE(1, WRITE) { HAG(control) }", "127.0.0.1:5075", False),
        ("RULE(1, WRITE) { UAG(staff) }", "127.0.0.1:5075", True),
        ("RULE(1, WRITE) { UAG(staff) HAG(control) }", "127.0.0.1:5075", False),
        ("RULE(1, READ)", "127.0.0.2:5075", False),
    ],
)
def test_the_access_file_decides_by_host_and_account(tmp_path, rules, peer, allowed):
    acf = tmp_path / "sensor.acf"
    acf.write_text(f'UAG(staff) {{ alice }}\nHAG(control) {{ "127.0.0.2" }}\nASG(DEFAULT) {{\n {rules}\n}}\n')
    assert AccessSecurity(acf).allows_put("alice", peer) is allowed


def test_a_link_in_the_folder_leads_no_capture_outside_it(served, tmp_path):
    outside = tmp_path.parent / f"{tmp_path.name}-outside"
    outside.mkdir()
    (tmp_path / "away").symlink_to(outside)
    with pytest.raises(RemoteError, match="must be in the recording folder"):
        served.put("FilePath", "away")
    (tmp_path / "here.h5").symlink_to(outside / "there.h5")
    with pytest.raises(RemoteError, match="must be in the recording folder"):
        served.put("FileName", "here.h5")
    assert list(outside.iterdir()) == []
