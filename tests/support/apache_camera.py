"""A real Apache 2 in the foreground posing as snapshot cameras on a free loopback port.

Cameras, all serving the same JPEG:
  /open/picture.jpg                        no authentication
  /basic/picture.jpg                       Basic
  /ISAPI/Streaming/channels/101/picture    Digest (mod_auth_digest, qop "auth")
  /hop/N                                   N redirects in a row, then the open camera
  /tofile, /toftp                          a redirect to another scheme
  /broken/error.html, /broken/empty.jpg    a 200 answer that is no picture: an HTML page, nothing

Run as a script (`apache_camera.py DIR`) it prepares DIR, writes the port to DIR/port and becomes
the Apache process, so its PID is the server's.
"""
import hashlib
import os
import socket
import subprocess
import sys
import time

USER = "admin"
PASSWORD = "p@ss:w%rd"
# More accounts with the same password, so that tests of refused logins each have one of their own.
OTHER_USERS = ("typo", "guess", "corrected", "midstream")
REALM = "cam"
DIGEST_PATH = "/ISAPI/Streaming/channels/101/picture"
MODULES = "/usr/lib/apache2/modules"
APACHE = "/usr/sbin/apache2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_jpeg(path, size="1920x1080"):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={size}:rate=1", "-frames:v", "1", path], check=True, timeout=30)


def prepare(workdir, port):
    www = os.path.join(workdir, "www")
    for sub in ("open", "basic", "broken", "ISAPI/Streaming/channels/101"):
        os.makedirs(os.path.join(www, sub), exist_ok=True)
    picture = os.path.join(www, "open", "picture.jpg")
    make_jpeg(picture)
    with open(picture, "rb") as f:
        data = f.read()
    for target in ("basic/picture.jpg", "ISAPI/Streaming/channels/101/picture"):
        with open(os.path.join(www, target), "wb") as f:
            f.write(data)

    with open(os.path.join(www, "broken", "error.html"), "w") as f:
        f.write("<html><body><h1>503 Service Unavailable</h1></body></html>\n")
    open(os.path.join(www, "broken", "empty.jpg"), "wb").close()

    with open(os.path.join(workdir, "digest.pw"), "w") as f:
        for user in (USER, *OTHER_USERS):
            ha1 = hashlib.md5(f"{user}:{REALM}:{PASSWORD}".encode()).hexdigest()
            f.write(f"{user}:{REALM}:{ha1}\n")
    for n, user in enumerate((USER, *OTHER_USERS)):
        subprocess.run(["htpasswd", "-b", *(["-c"] if n == 0 else []), "-m", os.path.join(workdir, "basic.pw"),
                        user, PASSWORD], check=True, capture_output=True, timeout=10)

    root = os.geteuid() == 0
    hops = "\n".join(
        f'RedirectMatch 302 "^/hop/{n}$" "http://127.0.0.1:{port}/hop/{n - 1}"' for n in range(2, 13))
    conf = f"""
ServerRoot "{workdir}"
PidFile "{workdir}/apache.pid"
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
LoadModule mpm_event_module {MODULES}/mod_mpm_event.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule authn_core_module {MODULES}/mod_authn_core.so
LoadModule authn_file_module {MODULES}/mod_authn_file.so
LoadModule authz_user_module {MODULES}/mod_authz_user.so
LoadModule auth_basic_module {MODULES}/mod_auth_basic.so
LoadModule auth_digest_module {MODULES}/mod_auth_digest.so
LoadModule alias_module {MODULES}/mod_alias.so
LoadModule mime_module {MODULES}/mod_mime.so
{'User nobody' if root else ''}
{'Group nogroup' if root else ''}
ErrorLog "{workdir}/error.log"
LogLevel warn
# client port, requests so far on the connection, status, target, Authorization
LogFormat "%{{remote}}p %k %>s %U%q \\"%{{Authorization}}i\\"" camera
CustomLog "{workdir}/access.log" camera
TypesConfig /dev/null
AddType image/jpeg .jpg
AddType text/html .html
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 5
DocumentRoot "{www}"
<Directory "{www}">
  Require all granted
</Directory>
<Location "/basic">
  AuthType Basic
  AuthName "{REALM}"
  AuthBasicProvider file
  AuthUserFile "{workdir}/basic.pw"
  Require valid-user
</Location>
<Location "/ISAPI">
  ForceType image/jpeg
  AuthType Digest
  AuthName "{REALM}"
  AuthDigestDomain /
  AuthDigestProvider file
  AuthUserFile "{workdir}/digest.pw"
  # Nonce-count checking makes the server send an opaque and insist on getting it back.
  AuthDigestNcCheck On
  Require valid-user
</Location>
AuthDigestShmemSize 1048576
{hops}
RedirectMatch 302 "^/hop/1$" "http://127.0.0.1:{port}/open/picture.jpg"
RedirectMatch 302 "^/tofile$" "file://{www}/open/picture.jpg"
RedirectMatch 302 "^/toftp$" "ftp://127.0.0.1:{port}/open/picture.jpg"
"""
    with open(os.path.join(workdir, "apache.conf"), "w") as f:
        f.write(conf)
    # The server drops to nobody before it reads pictures and password files.
    if root:
        for base, dirs, files in os.walk(workdir):
            os.chmod(base, 0o755)
            for name in files:
                os.chmod(os.path.join(base, name), 0o644)
    return ["apache2", "-f", os.path.join(workdir, "apache.conf"), "-DFOREGROUND"]


def wait_for_port(port, seconds=10, process=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (process is None or process.poll() is None):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class ApacheCamera:
    def __init__(self, workdir):
        self.workdir = workdir
        self.port = free_port()
        self.process = None

    def start(self):
        argv = prepare(self.workdir, self.port)
        self.process = subprocess.Popen(argv, executable=APACHE, stdin=subprocess.DEVNULL)
        if not wait_for_port(self.port, process=self.process):
            raise RuntimeError("apache did not come up: " + self.error_log())

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def url(self, path, user=None, password=None):
        userinfo = ""
        if user is not None:
            userinfo = user + (":" + password if password is not None else "") + "@"
        return f"http://{userinfo}127.0.0.1:{self.port}{path}"

    def access_log(self):
        """(client port, request number on its connection, status, target, Authorization) per line."""
        try:
            with open(os.path.join(self.workdir, "access.log")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        entries = []
        for line in text.splitlines():
            port, keepalive, status, target, auth = line.split(" ", 4)
            entries.append((int(port), int(keepalive), int(status), target, auth[1:-1].replace('\\"', '"')))
        return entries

    def error_log(self):
        try:
            with open(os.path.join(self.workdir, "error.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""


if __name__ == "__main__":
    directory = sys.argv[1]
    port = free_port()
    argv = prepare(directory, port)
    with open(os.path.join(directory, "port"), "w") as f:
        f.write(str(port))
    os.execv(APACHE, argv)
