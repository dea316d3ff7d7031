"""The sensor's link as every tool counts it: how fast it carries bytes, how
many a pixel takes on it, and what a read over it raises."""

# The FT232H's synchronous FIFO, by its datasheet: the most the link carries, in bytes a second.
LINK_BYTES_PER_S = 40e6
# A pixel crosses the link as one 16-bit word, and a recording keeps it as one.
BYTES_PER_PIXEL = 2
# What a read from the device raises: its failures (RuntimeError), a chunk longer
# than the frame (OverflowError), a frame that does not fit in memory (MemoryError).
READ_FAILURES = (RuntimeError, OverflowError, MemoryError)
