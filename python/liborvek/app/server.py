"""Serving the app on this machine, safely: a browser can reach a local port from any page it
has open, so every request is checked before the app sees it.

* The ``Host`` header must name the bound address, ``localhost`` or a loopback address (a page
  on another site that rebinds its own name to 127.0.0.1 sends its own name: refused).
* A POST whose ``Origin`` is another site is refused (a page elsewhere cannot drive the app).
* A random token travels in the printed address and then in a cookie, as notebook servers do;
  without it every request is refused (``--no-token`` turns this off).
* A request body larger than the upload limit is answered 413 from its ``Content-Length``,
  before any of it is read; waitress refuses longer chunked bodies by the same limit.
* A path holding ``..`` or a backslash, plainly or percent-encoded, is refused: no URL reaches
  a file outside the app's own assets.

The server is waitress, a production WSGI server; Flask's development server, its debugger and
its reloader are never used.
"""

from __future__ import annotations

import http.cookies
import ipaddress
import secrets
import signal
import socket
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from types import FrameType
from typing import Any
from urllib.parse import parse_qs, unquote, urlencode, urlsplit

FIRST_PORT = 8050
PORTS_TRIED = 50
# An upload's request is the file as it is; every other request (a Dash callback's JSON) is
# small.
REQUEST_SLACK = 1 << 20
TOKEN_PARAMETER = "token"

StartResponse = Callable[..., Any]
WSGIApp = Callable[[dict[str, Any], StartResponse], Iterable[bytes]]


class PortTaken(OSError):
    """The port asked for with --port is in use."""


def free_port(host: str, port: int | None) -> int:
    """``port`` when it is free (else PortTaken), or without one the first free port from
    8050 on."""
    candidates = [port] if port is not None else range(FIRST_PORT, FIRST_PORT + PORTS_TRIED)
    for candidate in candidates:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            try:
                probe.bind((host, candidate))
            except OSError:
                continue
            return candidate
    if port is not None:
        raise PortTaken(f"--port {port}: the port is taken on {host}")
    raise PortTaken(f"no free port on {host} from {FIRST_PORT} to "
                    f"{FIRST_PORT + PORTS_TRIED - 1}: give one with --port")


def max_request_bytes(max_upload: int) -> int:
    """The largest request body let through for an upload limit in bytes of file."""
    return max_upload + REQUEST_SLACK


def _is_loopback(name: str) -> bool:
    try:
        return ipaddress.ip_address(name.strip("[]")).is_loopback
    except ValueError:
        return name == "localhost"


def _is_ip(name: str) -> bool:
    try:
        ipaddress.ip_address(name.strip("[]"))
    except ValueError:
        return False
    return True


def _split_host(value: str) -> tuple[str, str]:
    """'name:port' (or '[v6]:port') -> (name, port)."""
    if value.startswith("["):
        name, _, rest = value.partition("]")
        return name + "]", rest.lstrip(":")
    name, _, port = value.rpartition(":") if value.count(":") == 1 else (value, "", "")
    return name, port


@dataclass
class Guard:
    """The WSGI middleware in front of the app (see the module's doc string)."""

    app: WSGIApp
    host: str
    port: int
    token: str | None
    max_body: int

    @property
    def cookie(self) -> str:
        return f"liborvek_app_{self.port}"

    def allowed_host(self, value: str) -> bool:
        name, port = _split_host(value.lower())
        if port and port != str(self.port):
            return False
        bound = self.host.lower()
        if name in (bound, f"[{bound}]") or _is_loopback(name):
            return True
        # Bound to every address (0.0.0.0, ::): reached through one of this machine's
        # addresses, which are IP literals; a name could be a rebinding site's.
        return bound in ("0.0.0.0", "::") and _is_ip(name)

    def __call__(self, environ: dict[str, Any], start_response: StartResponse
                 ) -> Iterable[bytes]:
        if not self.allowed_host(environ.get("HTTP_HOST", "")):
            return _refuse(start_response, "403 Forbidden", "This address is not served here.")
        raw = environ.get("REQUEST_URI") or environ.get("RAW_URI") or environ.get("PATH_INFO", "")
        path = urlsplit(raw).path
        decoded = path
        for _ in range(3):  # twice-encoded dots are refused too
            decoded = unquote(decoded)
        if ".." in decoded or "\\" in decoded or "\x00" in decoded:
            return _refuse(start_response, "404 Not Found", "Not found.")
        if environ.get("REQUEST_METHOD", "GET").upper() not in ("GET", "HEAD"):
            origin = environ.get("HTTP_ORIGIN")
            if origin is not None and not self.allowed_host(urlsplit(origin).netloc):
                return _refuse(start_response, "403 Forbidden", "Requests from other sites are "
                                                               "refused.")
        length = environ.get("CONTENT_LENGTH") or "0"
        try:
            too_long = int(length) > self.max_body
        except ValueError:
            return _refuse(start_response, "400 Bad Request", "Bad request.")
        if too_long:
            return _refuse(start_response, "413 Request Entity Too Large",
                           "The upload is larger than the limit (--max-upload).",
                           close=True)
        if self.token is not None:
            query = parse_qs(environ.get("QUERY_STRING", ""))
            given = query.get(TOKEN_PARAMETER, [None])[0]
            if given is not None and secrets.compare_digest(given, self.token):
                # Into a cookie, and out of the address bar (and the browser's history).
                rest = {k: v for k, v in query.items() if k != TOKEN_PARAMETER}
                location = path + (("?" + urlencode(rest, doseq=True)) if rest else "")
                start_response("303 See Other", [
                    ("Location", location or "/"),
                    ("Set-Cookie", f"{self.cookie}={self.token}; Path=/; HttpOnly; "
                                   "SameSite=Strict"),
                    ("Cache-Control", "no-store"), ("Content-Length", "0")])
                return [b""]
            cookies = http.cookies.SimpleCookie(environ.get("HTTP_COOKIE", ""))
            held = cookies.get(self.cookie)
            if held is None or not secrets.compare_digest(held.value, self.token):
                return _refuse(start_response, "403 Forbidden",
                               "Open the address that `liborvek app` printed: it holds the "
                               "token of this session.")
        return self.app(environ, _with_headers(start_response))


def _with_headers(start_response: StartResponse) -> StartResponse:
    def start(status: str, headers: list[tuple[str, str]], *rest: Any) -> Any:
        names = {name.lower() for name, _ in headers}
        extra = [("X-Content-Type-Options", "nosniff"), ("X-Frame-Options", "DENY"),
                 ("Referrer-Policy", "no-referrer")]
        return start_response(status, headers + [h for h in extra if h[0].lower() not in names],
                              *rest)
    return start


def _refuse(start_response: StartResponse, status: str, text: str, *, close: bool = False
            ) -> list[bytes]:
    body = (text + "\n").encode()
    headers = [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(body))),
               ("Cache-Control", "no-store")]
    if close:
        headers.append(("Connection", "close"))
    start_response(status, headers)
    return [body]


def new_token() -> str:
    return secrets.token_urlsafe(24)


def serve(app: WSGIApp, host: str, port: int, max_body: int, *,
          on_ready: Callable[[], None] | None = None, threads: int = 4) -> None:
    """Serves ``app`` (already guarded) with waitress until SIGINT or SIGTERM."""
    from waitress.server import create_server

    server = create_server(app, host=host, port=port, threads=threads,
                           max_request_body_size=max_body, ident="liborvek",
                           clear_untrusted_proxy_headers=True)
    stop = threading.Event()

    def interrupt(signum: int, frame: FrameType | None) -> None:
        stop.set()
        raise KeyboardInterrupt

    previous = {sig: signal.signal(sig, interrupt) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        if on_ready is not None:
            on_ready()
        server.run()
    except KeyboardInterrupt:
        pass
    finally:
        server.close()
        server.task_dispatcher.shutdown(timeout=2)
        for sig, handler in previous.items():
            signal.signal(sig, handler)
