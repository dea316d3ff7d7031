"""Constants and probes shared by the tests of the usb_device module."""

TIMEOUT_MS = 100


def next_sequence(sensor, device):
    """The sequence number the device sees on the next command.

    Probes with a timer command; the probe itself may fail on whatever an
    earlier failure left in the stream, which does not matter here.
    """
    try:
        sensor.set_timer(0)
    except (RuntimeError, OverflowError):
        pass
    return device.commands()[-1].sequence
