"""The exposure as the device applies it: the value travels as a timer word of
three significant digits (mantissa bits 0-9, decade bits 16-17, mantissa x
10^decade being ten times the value), cut as the module cuts it."""

LARGEST_VALUE = 102399
# What every command sets unless told: on the virtual sensor the brightest pixels just clip.
DEFAULT_EXPOSURE = 300
MANTISSA_BITS, DECADE_SHIFT = 10, 16


def word(value: int) -> int:
    """The timer word set_timer(value) sends."""
    if not 0 <= value <= LARGEST_VALUE:
        raise ValueError(f"the timer value must be 0 to {LARGEST_VALUE}")
    mantissa, decade = value * 10, 0
    while mantissa >= 1 << MANTISSA_BITS:
        mantissa //= 10
        decade += 1
    return mantissa | decade << DECADE_SHIFT


def value_of(timer_word: int) -> int:
    """The timer value a timer word carries."""
    mantissa, decade = timer_word & ((1 << MANTISSA_BITS) - 1), timer_word >> DECADE_SHIFT & 0x3
    return int(mantissa * 10**decade // 10)


def applied(value: int) -> int:
    """The value the device applies for set_timer(value): exact up to 1023,
    then in steps of 10 up to 10239 and of 100 above."""
    return value_of(word(value))
