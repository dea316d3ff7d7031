"""Line-sensor acquisition over an FT232H bridge in synchronous FIFO mode.

Every call runs on the calling thread and holds the interpreter lock until it
returns, device waits included: no other Python thread runs meanwhile. A
signal whose handler raises (Ctrl-C) still ends a call that waits on the
device. Read long acquisitions in pieces of rows to keep threads and GUIs
responsive.

A signal reaches only a call on the main thread; a call on another thread
holds the interpreter lock while it waits, so Ctrl-C waits for it.

After any failure once a command may have reached the device, the device is
out of step: the next command first discards what the link delivers until the
device has been quiet for timeout_ms (at least a few ms), so no call returns
another command's answer or rows. That settle gives up with "Device read
timeout" (nothing sent) while the device keeps sending past the time its
largest reply needs, and fails with "Device read error" if a USB read fails.
A device in step pays nothing. A device silent for longer than timeout_ms that
then sends an old reply is read one behind: nothing in an answer tells.
"""

import numpy
import numpy.typing

class UsbDevice:
    """One opened line-sensor device behind an FT232H bridge."""

    def __init__(self, vendor_id: int, product_id: int, timeout_ms: int, /) -> None:
        """Open the first attached device with these USB ids and start it up.

        Arguments (positional only, each a signed 32-bit integer):
          vendor_id   USB vendor id, e.g. 0x0403.
          product_id  USB product id, e.g. 0x6014 (FT232H).
          timeout_ms  deadline in milliseconds of every fixed-size read: the
                      answer to a command, each data chunk header, each chunk
                      payload. Each has its own deadline; it is not a deadline
                      for a whole call. Measured on a monotonic clock and
                      checked each time a USB transfer ends (at least every
                      10 ms); a read that is not complete fails no later than
                      its deadline plus the 300 ms USB timeout.

        Opens the bridge (libftdi resets it and detaches a kernel driver),
        selects synchronous FIFO mode, sets the bridge's latency timer to 1 ms,
        looks once whether the sensor is still sending (an earlier frame) and
        if so discards it until quiet, then sends three start-up commands and
        reads their answers. The exposure starts at timer value 100.

        Raises (there is no instance after any of them; nothing stays open,
        and a new UsbDevice(...) may be tried at once):
          RuntimeError "Failed to open device"  no such device, no permission
                      to open it, or its interface claimed by another program
                      (`usb-device doctor` says which).
          RuntimeError "Failed to set bitmode"  the bridge refused FIFO mode.
          RuntimeError "Device write error"  a start-up command was not sent.
          RuntimeError "Device read error"  a USB read failed or stalled.
          RuntimeError "Device read timeout"  a start-up answer did not come
                      within timeout_ms, or the sensor kept sending an
                      earlier frame for longer than the open waits.
          RuntimeError "Received bad #ANS magic from device"  an answer began
                      with another tag.
          TypeError   an argument is not an integer in the signed 32-bit range,
                      or is given by keyword.

        Example:
            device = usb_device.UsbDevice(0x0403, 0x6014, 1000)
        """

    def read_frame(self, rows: int, /) -> Frame:
        """Acquire `rows` sensor rows of 4102 pixels and return them as a Frame.

        Arguments:
          rows  number of rows, a signed 32-bit integer; 0 sends the command
                and returns an empty frame.

        Holds the interpreter lock until the whole frame is in: read long
        acquisitions in pieces (e.g. 100 rows a call).

        Raises:
          ValueError "cannot create std::vector larger than max_size()"
                rows is negative. Nothing is sent; the device is unchanged.
          MemoryError  the frame does not fit in memory. Nothing is sent.
          TypeError  rows is not an integer in the signed 32-bit range.
          RuntimeError "Device write error"  the command was not sent (the
                device was closed or unplugged).
          RuntimeError "Device read timeout"  the answer, a chunk header or a
                chunk payload did not arrive within timeout_ms.
          RuntimeError "Device read error"  a USB read failed or stalled.
          RuntimeError "Received bad #ANS magic from device"  the answer began
                with another tag.
          RuntimeError "Received bad #DAT magic from device"  a chunk header
                began with another tag.
          OverflowError "Trying to read more data than expected"  a chunk
                claimed more bytes than the frame has left.
          After each RuntimeError and OverflowError, is_opened stays True; the
          rest of the frame may still be on its way, and the next call
          discards it before its own command (see the module's docstring).

        Example:
            frame = device.read_frame(200)
            frame.samples.shape   # (200, 4102)
        """

    def get_pixel_count(self) -> int:
        """Pixels per row: always 4102. Causes no USB traffic and never raises.

        Example:
            device.get_pixel_count()   # 4102
        """

    def set_timer(self, value: int, /) -> None:
        """Set the exposure (the line period) of the following rows.

        Arguments:
          value  timer value, 0 to 102399. The virtual device takes it as
                 microseconds per row; a real sensor's unit is set by its
                 firmware. It is sent as three significant digits: exact up to
                 1023, in steps of 10 up to 10239 and of 100 up to 102399.

        Raises:
          OverflowError "Exposure is to big"  value above 102399. Nothing is
                sent; the device is unchanged.
          TypeError  value is negative, not an integer, or above 2**64 - 1.
                Nothing is sent.
          RuntimeError "Device write error"  the command was not sent (the
                device was closed or unplugged).
          RuntimeError "Device read timeout"  no answer within timeout_ms, or
                the device kept sending while an earlier failure was settled
                (then nothing was sent).
          RuntimeError "Device read error"  a USB read failed or stalled.
          RuntimeError "Received bad #ANS magic from device"  the answer began
                with another tag.
          After these RuntimeErrors is_opened stays True, and the next call
          first discards what the device still sends for this one.

        Example:
            device.set_timer(300)   # 300 us a row on the virtual device
        """

    def close(self) -> None:
        """Release the interface and close the USB handle; is_opened turns False.

        Deleting a UsbDevice without close() also releases the device. Both
        cancel the USB transfers still in flight and wait for them to come
        back, giving up on those still out once none has come back for 500 ms.

        Raises:
          RuntimeError "Failed to close device"  the device was unplugged or
                refused to release its interface. The USB handle is let go
                anyway: is_opened stays True, later commands fail with "Device
                write error", and a second close() succeeds.

        Example:
            device.close()
        """

    @property
    def is_opened(self) -> bool:
        """True from construction until a close() succeeds. Read only; no USB traffic."""

class Frame:
    """The rows of one read_frame: samples and clip flags, row by row."""

    @property
    def samples(self) -> numpy.typing.NDArray[numpy.int32]:
        """int32 array of shape (rows, 4102): each pixel, 0 to 65535.

        Each access returns a new copy: keep it in a variable rather than
        reading the property in a loop.

        Example:
            frame.samples[0, :10]   # first ten pixels of row 0
        """

    @property
    def clipped(self) -> numpy.typing.NDArray[numpy.uint8]:
        """uint8 array of shape (rows, 4102): 1 where the sample is 65535, else 0.

        Each access returns a new copy.

        Example:
            int(frame.clipped.sum())   # clipped pixels in the frame
        """
