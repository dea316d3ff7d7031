"""Who may put: an EPICS access-security file (ACF), evaluated by p4p's
engine for each put from the client's host and account. Every process
variable is in the group DEFAULT; reading is never restricted.

    UAG(operators) { alice }
    HAG(beamline) { "10.0.0.5" }
    ASG(DEFAULT) {
        RULE(1, READ)
        RULE(1, WRITE) { UAG(operators) HAG(beamline) }
    }
"""

import pathlib
import socket

from p4p.asLib import ACFError, Engine

GROUP = "DEFAULT"


class AccessRefused(ValueError):
    """A file that cannot serve as an access-security file; the text says why."""


class _Decision:
    """What the engine grants, as it tells a channel."""

    name = "put"

    def __init__(self) -> None:
        self.put = False

    def access(self, put: bool = False, **_others: bool) -> None:
        self.put = put


class AccessSecurity:
    def __init__(self, path: pathlib.Path) -> None:
        try:
            self._engine = Engine(path.read_text())
        except (OSError, UnicodeDecodeError) as error:
            raise AccessRefused(f"cannot read {str(path)!r}: {error}") from None
        except (ACFError, SyntaxError, ValueError) as error:
            raise AccessRefused(f"{str(path)!r} is not an access-security file: {error}") from None

    def allows_put(self, account: str, peer: str) -> bool:
        """peer as the server sees it: "host:port" or "[v6]:port"."""
        host = peer.rsplit(":", 1)[0].strip("[]")
        try:
            host = socket.gethostbyname(host)
        except OSError:
            return False
        decision = _Decision()
        self._engine.create(decision, GROUP, account, host, 0)
        return decision.put
