#!/usr/bin/python3
"""A snapshot camera that tells of every request it gets, for tests that run it where they cannot
run code of their own (another network namespace, through nsenter).

  counting_camera.py ADDRESS JPEG

serves JPEG at every path on a free port of ADDRESS, prints "ready PORT" once it listens and
"request PATH" for each request on standard output."""
import http.server
import sys

address, picture_path = sys.argv[1], sys.argv[2]
with open(picture_path, "rb") as f:
    picture = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("request", self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(picture)))
        self.end_headers()
        self.wfile.write(picture)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((address, 0), Handler)
server.daemon_threads = True
print("ready", server.server_address[1], flush=True)
server.serve_forever()
