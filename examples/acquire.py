"""Your own acquisition code: rows read in pieces, on real hardware or the virtual device.

python examples/acquire.py                 # the first FT232H on the bus
python examples/acquire.py --virtual       # the virtual device, loaded into this process
"""

import argparse

import numpy as np

import usb_device

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--virtual", action="store_true")
parser.add_argument("--rows", type=int, default=1000)
args = parser.parse_args()

if args.virtual:
    import virtual_device

    virtual_device.ensure_loaded()  # re-runs this script with the library preloaded, once
    virtual_device.plug(0x0403, 0x6014)

device = usb_device.UsbDevice(0x0403, 0x6014, 1000)  # deadline of each fixed-size read, ms
try:
    device.set_timer(300)  # exposure: 300 us a row on the virtual device
    # Pieces of 100 rows: each call holds the interpreter lock until its rows are in.
    pieces = [device.read_frame(min(100, args.rows - start)).samples for start in range(0, args.rows, 100)]
finally:
    device.close()

samples = np.concatenate(pieces) if pieces else np.empty((0, device.get_pixel_count()), np.int32)
print(f"{samples.shape[0]} rows, mean {samples.mean():.1f}")
