"""Counts as the tools print them: "1 row", "2 rows", "12,000 frames"."""


def counted(count: int, noun: str) -> str:
    """count and noun, the noun plural unless count is 1."""
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"
