"""The running application serves the local socket that start-up opens:
a client of the same user finds it in the runtime directory with its token
file beside it, and is answered there while the window is up."""

import json
import os
import socket
import stat

from conftest import wait_until


def request(sock_file, lines):
    """Sends the lines on one connection and reads one reply per line."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        # The token file is written a moment before the server listens.
        wait_until(lambda: s.connect_ex(sock_file) == 0, 10, "the socket to accept")
        replies = []
        buf = b""
        for line in lines:
            s.sendall(line.encode() + b"\n")
            while b"\n" not in buf:
                chunk = s.recv(65536)
                assert chunk, f"the server closed the connection after {line!r}"
                buf += chunk
            reply, buf = buf.split(b"\n", 1)
            replies.append(reply.decode())
        return replies


def test_the_application_serves_its_socket(server, driver):
    runtime = server.env["XDG_RUNTIME_DIR"]
    sock_file = os.path.join(runtime, "holvik.sock")
    token_file = sock_file + ".token"
    wait_until(lambda: os.path.exists(token_file), 20, "the socket's token file")
    assert stat.S_ISSOCK(os.lstat(sock_file).st_mode)
    assert stat.S_IMODE(os.lstat(sock_file).st_mode) == 0o600
    assert stat.S_IMODE(os.lstat(token_file).st_mode) == 0o600
    with open(token_file) as f:
        token = f.read()
    assert len(token) == 32

    ping, status, tools, unknown, no_token = request(sock_file, [
        '{"id":1,"method":"ping"}',
        json.dumps({"id": 2, "method": "status", "token": token}),
        json.dumps({"id": 3, "method": "tools_list", "token": token}),
        json.dumps({"id": 4, "method": "nope", "token": token}),
        '{"id":5,"method":"status"}',
    ])
    assert ping == '{"id":1,"ok":{"pong":true}}'
    status = json.loads(status)
    assert list(status["ok"]) == ["active_sessions", "vault_backend", "version", "webkitgtk"]
    assert status["ok"]["active_sessions"] == 0
    assert status["ok"]["vault_backend"] == "portable_unavailable"
    assert status["ok"]["version"] == "0.0.3-alpha"
    assert isinstance(json.loads(tools)["ok"], list)
    assert unknown == '{"id":4,"err":"unknown method: nope"}'
    assert "authentication required" in no_token
