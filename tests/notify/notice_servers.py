#!/usr/bin/python3
"""The servers that korvalo-transfer's notices go to in the tests, on 127.0.0.1: an SMTP server
that requires STARTTLS and a login, and one HTTPS server for the webhook, the Telegram bot API
and the watcher's pings. Both present the certificate the test made. Every message that arrives
is appended to OUT as one JSON line; the ports go to PORTS once both listen.

    notice_servers.py CERT KEY USER PASSWORD OUT PORTS
"""
import asyncio
import json
import logging
import warnings
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

warnings.simplefilter("ignore")
# A refused certificate is what some tests are about; aiosmtpd would log each one at length.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
cert, key, user, password, out_path, ports_path = sys.argv[1:7]
lock = threading.Lock()


def record(entry):
    with lock, open(out_path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)


class Mailbox:
    async def handle_DATA(self, server, session, envelope):
        record({"sink": "mail", "from": envelope.mail_from, "to": envelope.rcpt_tos,
                "tls": session.ssl is not None, "login": session.authenticated,
                "data": envelope.content.decode("utf-8", "replace")})
        return "250 OK"


def authenticate(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login.decode() == user and data.password.decode() == password
    return AuthResult(success=ok)


def free_port():
    # aiosmtpd 1.4 cannot listen on port 0: it connects to its own port to see that it started.
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


smtp = Controller(Mailbox(), hostname="127.0.0.1", port=free_port(), tls_context=context, require_starttls=True,
                  authenticator=authenticate, auth_required=True, auth_require_tls=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body=None):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        record({"sink": "https", "method": self.command, "path": self.path,
                "type": self.headers.get("Content-Type", ""), "body": data})
        reply = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = answer
    do_POST = answer
    do_HEAD = answer

    def log_message(self, *args):
        pass


https = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
https.socket = context.wrap_socket(https.socket, server_side=True)
https.daemon_threads = True


def main():
    smtp.start()
    smtp_port = smtp.port
    with open(ports_path + ".part", "w") as ports:
        ports.write(f"{smtp_port} {https.server_address[1]}\n")
    os.replace(ports_path + ".part", ports_path)
    https.serve_forever()


main()
