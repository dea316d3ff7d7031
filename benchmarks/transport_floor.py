"""ctypes access to the transport floor (transport_floor.cpp, built by scripts/benchmark)."""

import ctypes

from link_figures import ROW_BYTES


class TransportFloor:
    """The floor reader on one device; a frame's bytes are a view of its one reused buffer."""

    def __init__(self, library, vendor, product, timeout_ms):
        self._lib = ctypes.CDLL(str(library))
        self._lib.floor_open.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        self._lib.floor_open.restype = ctypes.c_void_p
        self._lib.floor_read_frame.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        self._lib.floor_read_frame.restype = ctypes.c_void_p
        self._lib.floor_close.argtypes = [ctypes.c_void_p]
        self._lib.floor_close.restype = None
        self._error = ctypes.create_string_buffer(256)
        self._reader = self._lib.floor_open(vendor, product, timeout_ms, self._error, len(self._error))
        if not self._reader:
            raise RuntimeError(f"transport floor: {self._error.value.decode()}")

    def read_frame(self, rows):
        """The frame's pixel bytes, valid until the next read_frame."""
        data = self._lib.floor_read_frame(self._reader, rows, self._error, len(self._error))
        if not data:
            raise RuntimeError(f"transport floor: {self._error.value.decode()}")
        return memoryview((ctypes.c_ubyte * (rows * ROW_BYTES)).from_address(data))

    def close(self):
        if self._reader:
            self._lib.floor_close(self._reader)
            self._reader = None
