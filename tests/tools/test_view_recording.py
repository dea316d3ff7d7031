"""Recording from the view: the page starts and stops a recording through the
same recorder as `usb-device record`, into the view's folder, never replacing
a file, and never holding up the frames while a writer starts."""

import json
import threading
import time

import pytest
from websockets.sync.client import connect

import usb_device_cli.view.recorder
from served_view import ServedView
from usb_device_cli.recording import Recording, RecordingStopped
from usb_device_cli.recording_file import open_recording
from usb_device_cli.view.hub import RECORDING_STARTS_BURST, RECORDING_STARTS_PER_S

ROWS = 50
WAIT_S = 20
UNKNOWN = "unknown type; one of exposure, pause, layout, record"


def page(served):
    return connect(served.ws_uri, origin=served.origin, open_timeout=WAIT_S)


def control(served, message):
    with page(served) as websocket:
        websocket.send(json.dumps(message))


def refusal(websocket):
    """The reason of the next refused control."""
    deadline = time.monotonic() + WAIT_S
    while True:
        message = websocket.recv(timeout=max(0.0, deadline - time.monotonic()))
        if isinstance(message, str) and json.loads(message)["type"] == "refused":
            return json.loads(message)["reason"]


def record_briefly(served, name):
    control(served, {"type": "record", "file": name})
    served.wait_for(lambda status: status.recording_message.startswith("recording to"), what="recording")
    time.sleep(0.5)
    control(served, {"type": "record", "file": None})
    return served.wait_for(lambda status: " frames of " in status.recording_message, what="closed")


def test_the_page_records_whole_frames_and_stops(virtual_sensor, tmp_path):
    with ServedView(rows=ROWS, exposure=300, root=tmp_path) as served:
        status = record_briefly(served, "run.h5")
        # The file is never replaced: a second recording to it is refused.
        with page(served) as websocket:
            websocket.send(json.dumps({"type": "record", "file": "run.h5"}))
            assert refusal(websocket) == "run.h5 exists: a recording never replaces a file"
    recorded = open_recording(tmp_path / "run.h5")
    frames = len(recorded.samples)
    assert frames > 5 and status.recording_message == f"{frames:,} frames of {ROWS} rows in run.h5"
    assert recorded.samples.shape[1:] == (ROWS, 4102)
    assert recorded.metadata["exposure_applied"] == 300
    assert (recorded.samples == 65535).any(), "exposure 300 clips the tallest peak"


def test_two_spellings_of_a_name_are_one_file(virtual_sensor, tmp_path):
    with ServedView(rows=ROWS, root=tmp_path) as served:
        status = record_briefly(served, "e\u0301.h5")
        with page(served) as websocket:
            websocket.send(json.dumps({"type": "record", "file": "\u00e9.h5"}))
            assert refusal(websocket) == "\u00e9.h5 exists: a recording never replaces a file"
    assert [path.name for path in tmp_path.iterdir()] == ["\u00e9.h5"]
    assert status.recording_message.endswith("in \u00e9.h5")


def test_an_exposure_change_ends_the_recording(virtual_sensor, tmp_path):
    with ServedView(rows=ROWS, exposure=150, root=tmp_path) as served:
        control(served, {"type": "record", "file": "sub.h5"})
        served.wait_for(lambda status: status.recording_message == "recording to sub.h5", what="recording")
        control(served, {"type": "exposure", "value": 200})
        status = served.wait_for(
            lambda status: status.exposure == 200 and status.recording_message.endswith("(the exposure changed)")
        )
    assert status.recording_message.endswith("in sub.h5 (the exposure changed)")
    assert open_recording(tmp_path / "sub.h5").metadata["exposure_applied"] == 150


@pytest.mark.parametrize("planted", ["file", "link"])
def test_a_file_planted_while_the_recording_starts_is_left_alone(virtual_sensor, tmp_path, monkeypatch, planted):
    root, outside = tmp_path / "view", tmp_path / "outside.h5"
    root.mkdir()
    outside.write_bytes(b"precious")

    def planting(path, *args, **kwargs):
        # After the page's request was checked, before the writer makes the file.
        if planted == "file":
            path.write_bytes(b"precious")
        else:
            path.symlink_to(outside)
        return Recording(path, *args, **kwargs)

    monkeypatch.setattr(usb_device_cli.view.recorder, "Recording", planting)
    with ServedView(rows=ROWS, root=root) as served:
        control(served, {"type": "record", "file": "run.h5"})
        status = served.wait_for(lambda status: status.recording_message.startswith("not recording"))
        assert status.recording is None
    assert "exists" in status.recording_message
    assert (root / "run.h5").read_bytes() == outside.read_bytes() == b"precious"


def test_a_flood_of_starts_is_held_to_a_few_and_the_frames_go_on_while_a_writer_starts(
    virtual_sensor, tmp_path, monkeypatch
):
    started, release = [], threading.Event()

    def slow_start(path, *args, **kwargs):
        # A writer that takes as long as the test wants to start, then fails.
        started.append(path.name)
        release.wait(WAIT_S)
        raise RecordingStopped("the writing process did not start")

    monkeypatch.setattr(usb_device_cli.view.recorder, "Recording", slow_start)
    with ServedView(rows=ROWS, root=tmp_path) as served:
        refused = []
        with page(served) as first, page(served) as second:
            begin = time.monotonic()
            frame = served.view.hub.frames[-1].number
            for count in range(20):
                websocket = (first, second)[count % 2]
                # Each page under its own limit of controls; together over the view's limit of starts.
                websocket.send(json.dumps({"type": "record", "file": f"flood-{count}.h5"}))
                time.sleep(0.15)
            elapsed = time.monotonic() - begin
            # The acquisition read on while the first writer was starting.
            assert started and not release.is_set()
            assert served.view.hub.frames[-1].number > frame + 10
            for websocket in (first, second):
                # Answers come in order: those to the starts, then the one to this.
                websocket.send(json.dumps({"type": "end of the flood"}))
                while (reason := refusal(websocket)) != UNKNOWN:
                    refused.append(reason)
        release.set()
        served.wait_for(lambda status: status.recording is None and status.state == "running")
    assert len(started) <= RECORDING_STARTS_BURST + RECORDING_STARTS_PER_S * elapsed + 1
    assert len(refused) >= 20 - len(started) - 1
    assert all(reason.startswith("recordings start at most once every 2 s") for reason in refused)
    assert not list(tmp_path.iterdir())
