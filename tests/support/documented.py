"""What the module documents and every test suite checks against: the ids of
the default virtual device, the row length, and each failure as (type, text)."""

VENDOR_ID, PRODUCT_ID = 0x0403, 0x6014
USB_TIMEOUT_S = 0.3  # the module's libusb timeout: each USB transfer ends within it of its submission
PIXELS = 4102

TIMEOUT = (RuntimeError, "Device read timeout")
READ_ERROR = (RuntimeError, "Device read error")
WRITE_ERROR = (RuntimeError, "Device write error")
BAD_ANSWER = (RuntimeError, "Received bad #ANS magic from device")
BAD_CHUNK = (RuntimeError, "Received bad #DAT magic from device")
NOT_OPENED = (RuntimeError, "Failed to open device")
BITMODE_FAILED = (RuntimeError, "Failed to set bitmode")
CLOSE_FAILED = (RuntimeError, "Failed to close device")
LONG_CHUNK = (OverflowError, "Trying to read more data than expected")
EXPOSURE_TOO_BIG = (OverflowError, "Exposure is to big")
