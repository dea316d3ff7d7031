"""Recording from the view: the page starts and stops a recording through the
same recorder as `usb-device record`, into the view's folder."""

import json
import time

from websockets.sync.client import connect

from served_view import ServedView
from usb_device_cli.recording_file import open_recording

ROWS = 50
WAIT_S = 20


def control(served, message):
    with connect(served.ws_uri, origin=served.origin, open_timeout=WAIT_S) as websocket:
        websocket.send(json.dumps(message))


def test_the_page_records_whole_frames_and_stops(virtual_sensor, tmp_path):
    with ServedView(rows=ROWS, exposure=300, root=tmp_path) as served:
        control(served, {"type": "record", "file": "run.h5"})
        served.wait_for(lambda status: status.recording == "run.h5", what="recording")
        time.sleep(0.5)
        control(served, {"type": "record", "file": None})
        status = served.wait_for(lambda status: status.recording is None, what="stopped")
        # The file is never replaced: a second recording to it is refused.
        control(served, {"type": "record", "file": "run.h5"})
        again = served.wait_for(lambda status: status.recording_message.startswith("not recording"))
    recorded = open_recording(tmp_path / "run.h5")
    frames = len(recorded.samples)
    assert frames > 5 and status.recording_message == f"{frames:,} frames of {ROWS} rows in run.h5"
    assert recorded.samples.shape[1:] == (ROWS, 4102)
    assert recorded.metadata["exposure_applied"] == 300
    assert (recorded.samples == 65535).any(), "exposure 300 clips the tallest peak"
    assert "exists" in again.recording_message


def test_an_exposure_change_ends_the_recording(virtual_sensor, tmp_path):
    with ServedView(rows=ROWS, exposure=150, root=tmp_path) as served:
        control(served, {"type": "record", "file": "sub.h5"})
        served.wait_for(lambda status: status.recording == "sub.h5", what="recording")
        control(served, {"type": "exposure", "value": 200})
        status = served.wait_for(lambda status: status.recording is None and status.exposure == 200)
    assert status.recording_message.endswith("in sub.h5 (the exposure changed)")
    assert open_recording(tmp_path / "sub.h5").metadata["exposure_applied"] == 150
