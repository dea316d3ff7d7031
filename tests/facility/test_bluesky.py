"""usb_device_bluesky in a Bluesky RunEngine, through the server and in
process: count and fly plans whose documents event-model validates, and
whose StreamResource/StreamDatum documents lead to the recorder's file and
to exactly the frames the sensor made."""

import time
import urllib.parse

import bluesky.plan_stubs as bps
import bluesky.plans as bp
import bluesky.preprocessors as bpp
import h5py
import numpy as np
import pytest
from bluesky import RunEngine
from event_model import DocumentNames, schema_validators
from ophyd_async.core import TriggerInfo, init_devices

from conftest import START_S, Server
from documented import PIXELS
from usb_device_bluesky import InProcessLineSensor, LineSensor
from usb_device_cli import timer
from wire import pattern_frame

ROWS, START = 20, 0x1000


@pytest.fixture
def run_engine():
    engine = RunEngine({}, call_returns_result=True)
    yield engine
    # The engine's loop runs on a thread of its own until stopped; closed, it leaves nothing behind.
    engine.loop.call_soon_threadsafe(engine.loop.stop)
    engine._th.join()
    engine.loop.close()


@pytest.fixture(params=["served", "in process"])
def sensor(request, run_engine, virtual_sensor, tmp_path):
    virtual_sensor.set_pattern(START)
    if request.param == "served":
        server = Server(tmp_path, prefix="BS:", rows=ROWS)
        with init_devices():
            sensor = LineSensor("BS:", name="sensor")
        yield sensor
        server.close()
    else:
        with init_devices():
            sensor = InProcessLineSensor(tmp_path, name="sensor", rows=ROWS, exposure=100)
        yield sensor
        sensor.close()


def fly(detector, frames):
    @bpp.stage_decorator([detector])
    @bpp.run_decorator()
    def inner():
        yield from bps.prepare(detector, TriggerInfo(number_of_events=frames), wait=True)
        yield from bps.declare_stream(detector, name="primary", collect=True)
        yield from bps.kickoff(detector, wait=True)
        yield from bps.collect_while_completing(flyers=[detector], dets=[detector], flush_period=0.2)

    return (yield from inner())


@pytest.mark.parametrize(
    ("plan", "frames"), [(lambda sensor: bp.count([sensor], num=5), 5), (lambda sensor: fly(sensor, 7), 7)]
)
def test_a_plan_documents_every_frame_where_the_recorder_put_it(run_engine, sensor, plan, frames):
    documents = []
    run_engine(plan(sensor), lambda name, document: documents.append((name, document)))
    for name, document in documents:
        schema_validators[DocumentNames[name]].validate(document)
    by_kind = {}
    for name, document in documents:
        by_kind.setdefault(name, []).append(document)
    assert by_kind["stop"][0]["exit_status"] == "success"
    (descriptor,) = by_kind["descriptor"]
    key = descriptor["data_keys"]["sensor"]
    assert key["shape"] == [1, ROWS, PIXELS] and key["dtype_numpy"] == "<u2" and key["external"] == "STREAM:"
    configuration = descriptor["configuration"]["sensor"]["data"]
    assert configuration["sensor-exposure"] == 100 and configuration["sensor-rows"] == ROWS
    (resource,) = by_kind["stream_resource"]
    datums = by_kind["stream_datum"]
    assert [datum["stream_resource"] for datum in datums] == [resource["uid"]] * len(datums)
    indices = [(datum["indices"]["start"], datum["indices"]["stop"]) for datum in datums]
    assert indices[0][0] == 0 and indices[-1][1] == frames
    assert all(stop == start for (_, stop), (start, _) in zip(indices, indices[1:], strict=False))
    path = urllib.parse.urlparse(resource["uri"]).path
    with h5py.File(path, "r") as file:
        samples = file[resource["parameters"]["dataset"]][:]
    np.testing.assert_array_equal(samples, np.broadcast_to(pattern_frame(ROWS, START)[0], (frames, ROWS, PIXELS)))


def test_an_exposure_set_in_a_plan_reaches_the_device(run_engine, sensor, virtual_sensor):
    run_engine(bps.mv(sensor.exposure, 1234))
    deadline = time.monotonic() + START_S
    while virtual_sensor.timer_word != timer.word(1234):
        assert time.monotonic() < deadline, "the exposure never reached the device"
        time.sleep(0.02)
    assert run_engine(bps.rd(sensor.exposure)).plan_result == 1230
