"""A session for the trace tests, run under `virtual-device record` and `replay`:

    python trace_session.py [--virtual FAULT...] STEP...

Steps: timer:VALUE, frame:ROWS, close, and die (SIGKILL, after long enough
for the recorder to have written what came before). Prints one line per
step: what the frame held (a digest) or the error it raised, and how long
the call took. With
--virtual it plugs a virtual sensor first and arms the faults (NAME:NTH).
"""

import hashlib
import os
import signal
import sys
import time

import usb_device


def plug(faults):
    import virtual_device

    virtual_device.ensure_loaded()
    sensor = virtual_device.plug(0x0403, 0x6014)
    for fault in faults:
        name, nth = fault.split(":")
        sensor.inject(virtual_device.Fault[name], int(nth))


def main(argv):
    if argv[:1] == ["--virtual"]:
        faults = [a for a in argv[1:] if a[0].isupper()]
        plug(faults)
        argv = [a for a in argv[1:] if a not in faults]
    device = usb_device.UsbDevice(0x0403, 0x6014, 1000)
    for step in argv:
        started = time.monotonic()
        ended = None
        try:
            if step == "die":
                time.sleep(0.3)
                os.kill(os.getpid(), signal.SIGKILL)
            if step == "close":
                device.close()
                outcome = "closed"
            elif step.startswith("timer:"):
                device.set_timer(int(step[6:]))
                outcome = "set"
            else:
                frame = device.read_frame(int(step[6:]))
                ended = time.monotonic()  # the first arrays also import NumPy: not the device's time
                outcome = hashlib.sha256(frame.samples.tobytes()).hexdigest()[:16]
        except (RuntimeError, OverflowError) as error:
            outcome = f"{type(error).__name__}: {error}"
        print(f"{step} {outcome} {(ended or time.monotonic()) - started:.4f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
