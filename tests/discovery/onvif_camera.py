#!/usr/bin/python3
"""An ONVIF camera for tests: a WS-Discovery responder and the device, Media1 and Media2 services,
describing GStreamer RTSP cameras (tests/support/rtsp_server.py) that run beside it.

usage: onvif_camera.py --address A [--address B] [--http-port N] [--rtsp-port N] --user U --password P
                       [--clock-offset S] [--uuid URN] [--name N] [--model M]
                       [--zero-xaddr] [--zero-stream-host] [--http-digest] [--text-only] [--log FILE]
                       [--stray-from ADDRESS] [--answer-delay MS] [--no-services]
Profiles: "main" 1920x1080 H.264 at rtsp://<address>:<rtsp-port>/main, "sub" 640x360 H.264 at
<rtsp-port + 1>/sub, and "hevc" 1280x720 H.265 at <rtsp-port + 2>/hevc, listed by Media2 only.
Its clock runs --clock-offset seconds off the real one (default two hours ahead): a WS-Security
token is taken only when its Created is within five minutes of the camera's clock.
--zero-xaddr answers probes with an XAddr of 0.0.0.0 and --zero-stream-host gives stream URIs
that host, as some cameras do. --http-digest asks for HTTP Digest instead of WS-Security;
--no-services answers GetServices with a fault, as cameras from before it do (Media1 only, found
through GetCapabilities). --answer-delay holds every answer back, as an embedded camera's slow web server does.
--text-only refuses the digest form of the token. --stray-from also answers every probe from
ADDRESS (another subnet's) as a device of its own, urn:uuid:...-stray. --log appends one line per request:
"<operation> <how it was signed> <accepted|refused>".
Prints "ready" once it listens.
"""
import argparse
import base64
import datetime
import hashlib
import secrets
import socket
import struct
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MULTICAST = "239.255.255.250"
PORT = 3702
SOAP = "http://www.w3.org/2003/05/soap-envelope"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl"
MEDIA1_NS = "http://www.onvif.org/ver10/media/wsdl"
MEDIA2_NS = "http://www.onvif.org/ver20/media/wsdl"
TOKEN_WINDOW = datetime.timedelta(minutes=5)

# token, name, encoding, width, height, fps, path, port offset, listed by Media1
PROFILES = [
    ("main", "MainStream", "H264", 1920, 1080, 25, "/main", 0, True),
    ("sub", "SubStream", "H264", 640, 360, 15, "/sub", 1, True),
    ("hevc", "HevcStream", "H265", 1280, 720, 25, "/hevc", 2, False),
]


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find(element, name):
    for e in element.iter():
        if local(e.tag) == name:
            return e
    return None


def envelope(body, header=""):
    return (f'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{SOAP}" '
            'xmlns:tt="http://www.onvif.org/ver10/schema" '
            f'xmlns:tds="{DEVICE_NS}" xmlns:trt="{MEDIA1_NS}" xmlns:tr2="{MEDIA2_NS}" '
            'xmlns:ter="http://www.onvif.org/ver10/error" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
            'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
            'xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
            f'<s:Header>{header}</s:Header><s:Body>{body}</s:Body></s:Envelope>').encode()


NOT_AUTHORIZED = envelope(
    '<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:NotAuthorized</s:Value>'
    '</s:Subcode></s:Code><s:Reason><s:Text xml:lang="en">Sender not Authorized</s:Text></s:Reason></s:Fault>')


class Camera:
    def __init__(self, args):
        self.args = args
        self.offset = datetime.timedelta(seconds=args.clock_offset)
        self.log_lock = threading.Lock()

    def now(self):
        return datetime.datetime.now(datetime.timezone.utc) + self.offset

    def log(self, line):
        if self.args.log:
            with self.log_lock, open(self.args.log, "a") as f:
                f.write(line + "\n")

    # WS-Security: how the request was signed, and whether the token holds.
    def check_token(self, root):
        token = find(root, "UsernameToken")
        if token is None:
            return "none", False
        user = find(token, "Username")
        password = find(token, "Password")
        created = find(token, "Created")
        if user is None or password is None or (user.text or "") != self.args.user:
            return "unknown-user", False
        kind = "digest" if (password.get("Type") or "").endswith("#PasswordDigest") else "text"
        if kind == "text":
            return kind, (password.text or "") == self.args.password
        nonce = find(token, "Nonce")
        if nonce is None or created is None or self.args.text_only:
            return kind, False
        try:
            when = datetime.datetime.fromisoformat((created.text or "").replace("Z", "+00:00"))
        except ValueError:
            return "bad-created", False
        if when.tzinfo is None or abs(when - self.now()) > TOKEN_WINDOW:
            return "stale-created", False
        expected = base64.b64encode(hashlib.sha1(
            base64.b64decode(nonce.text or "") + (created.text or "").encode() + self.args.password.encode()
        ).digest()).decode()
        return kind, secrets.compare_digest(expected, password.text or "")

    def xaddr(self, address):
        host = "0.0.0.0" if self.args.zero_xaddr else address
        return f"http://{host}:{self.args.http_port}/onvif/device_service"

    def stream_uri(self, address, profile):
        host = "0.0.0.0" if self.args.zero_stream_host else address
        return f"rtsp://{host}:{self.args.rtsp_port + profile[7]}{profile[6]}"

    def answer(self, operation, address):
        now = self.now()
        if operation == "GetSystemDateAndTime":
            return (f'<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>'
                    f'<tt:DaylightSavings>false</tt:DaylightSavings><tt:UTCDateTime>'
                    f'<tt:Time><tt:Hour>{now.hour}</tt:Hour><tt:Minute>{now.minute}</tt:Minute>'
                    f'<tt:Second>{now.second}</tt:Second></tt:Time>'
                    f'<tt:Date><tt:Year>{now.year}</tt:Year><tt:Month>{now.month}</tt:Month>'
                    f'<tt:Day>{now.day}</tt:Day></tt:Date></tt:UTCDateTime>'
                    f'</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>')
        base = f"http://{address}:{self.args.http_port}/onvif"
        if operation == "GetServices" and not self.args.no_services:
            services = [(DEVICE_NS, "device_service"), (MEDIA1_NS, "media_service"), (MEDIA2_NS, "media2_service")]
            return "<tds:GetServicesResponse>" + "".join(
                f"<tds:Service><tds:Namespace>{ns}</tds:Namespace><tds:XAddr>{base}/{path}</tds:XAddr>"
                f"<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>"
                for ns, path in services) + "</tds:GetServicesResponse>"
        if operation == "GetCapabilities":
            return (f"<tds:GetCapabilitiesResponse><tds:Capabilities>"
                    f"<tt:Device><tt:XAddr>{base}/device_service</tt:XAddr></tt:Device>"
                    f"<tt:Media><tt:XAddr>{base}/media_service</tt:XAddr></tt:Media>"
                    f"</tds:Capabilities></tds:GetCapabilitiesResponse>")
        if operation == "GetDeviceInformation":
            return (f"<tds:GetDeviceInformationResponse><tds:Manufacturer>Testmaker</tds:Manufacturer>"
                    f"<tds:Model>{self.args.model}</tds:Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion>"
                    f"<tds:SerialNumber>0001</tds:SerialNumber><tds:HardwareId>1</tds:HardwareId>"
                    f"</tds:GetDeviceInformationResponse>")
        return None

    def media_answer(self, operation, root, address, media2):
        prefix = "tr2" if media2 else "trt"
        profiles = [p for p in PROFILES if media2 or p[8]]
        source = ('<tt:Name>Source</tt:Name><tt:UseCount>3</tt:UseCount><tt:SourceToken>vs0</tt:SourceToken>'
                  '<tt:Bounds x="0" y="0" width="1920" height="1080"/>')
        if operation == "GetVideoSources":
            return (f'<{prefix}:GetVideoSourcesResponse><{prefix}:VideoSources token="vs0"><tt:Framerate>25'
                    f'</tt:Framerate><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>'
                    f'</tt:Resolution></{prefix}:VideoSources></{prefix}:GetVideoSourcesResponse>')
        if operation == "GetVideoSourceConfigurations":
            return (f'<{prefix}:GetVideoSourceConfigurationsResponse><{prefix}:Configurations token="vsc">{source}'
                    f'</{prefix}:Configurations></{prefix}:GetVideoSourceConfigurationsResponse>')
        if operation == "GetProfiles":
            items = []
            for token, name, encoding, width, height, fps, *_ in profiles:
                encoder = (f"<tt:Name>{name}</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>{encoding}</tt:Encoding>"
                           f"<tt:Resolution><tt:Width>{width}</tt:Width><tt:Height>{height}</tt:Height></tt:Resolution>"
                           f"<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>{fps}</tt:FrameRateLimit>"
                           f"<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit>"
                           f"</tt:RateControl>")
                if media2:
                    items.append(f'<tr2:Profiles token="{token}" fixed="true"><tr2:Name>{name}</tr2:Name>'
                                 f'<tr2:Configurations><tr2:VideoSource token="vsc">{source}</tr2:VideoSource>'
                                 f'<tr2:VideoEncoder token="enc_{token}">{encoder}'
                                 f'</tr2:VideoEncoder></tr2:Configurations></tr2:Profiles>')
                else:
                    items.append(f'<trt:Profiles token="{token}" fixed="true"><tt:Name>{name}</tt:Name>'
                                 f'<tt:VideoSourceConfiguration token="vsc">{source}</tt:VideoSourceConfiguration>'
                                 f'<tt:VideoEncoderConfiguration token="enc_{token}">{encoder}'
                                 f'<tt:SessionTimeout>PT60S</tt:SessionTimeout>'
                                 f'</tt:VideoEncoderConfiguration></trt:Profiles>')
            return f"<{prefix}:GetProfilesResponse>{''.join(items)}</{prefix}:GetProfilesResponse>"
        if operation in ("GetStreamUri", "GetSnapshotUri"):
            token_element = find(root, "ProfileToken")
            token = token_element.text if token_element is not None else ""
            profile = next((p for p in profiles if p[0] == token), None)
            if profile is None:
                return None
            if operation == "GetStreamUri":
                uri = self.stream_uri(address, profile)
            else:
                uri = f"http://{address}:{self.args.http_port}/snapshot/{token}.jpg"
            if media2:
                return f"<tr2:{operation}Response><tr2:Uri>{uri}</tr2:Uri></tr2:{operation}Response>"
            return (f"<trt:{operation}Response><trt:MediaUri><tt:Uri>{uri}</tt:Uri>"
                    f"<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
                    f"</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:{operation}Response>")
        return None

    # WS-Discovery: answers every Probe that asks for a video transmitter, or for any device.
    def discovery_responder(self, sock, addresses):
        scopes = " ".join([
            "onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/Profile/Streaming",
            "onvif://www.onvif.org/name/" + self.args.name.replace(" ", "%20"),
            "onvif://www.onvif.org/hardware/" + self.args.model.replace(" ", "%20"),
            "onvif://www.onvif.org/location/test"])
        while True:
            data, sender = sock.recvfrom(65536)
            try:
                root = ET.fromstring(data)
            except ET.ParseError:
                continue
            probe = find(root, "Probe")
            message_id = find(root, "MessageID")
            if probe is None or message_id is None:
                continue
            types = find(probe, "Types")
            if types is not None and types.text and not any(
                    t.split(":")[-1] == "NetworkVideoTransmitter" for t in types.text.split()):
                continue
            # The address of this camera on the prober's network.
            own = next((a for a in addresses if a.rsplit(".", 1)[0] == sender[0].rsplit(".", 1)[0]), addresses[0])
            body = (f"<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>{self.args.uuid}</a:Address>"
                    f"</a:EndpointReference><d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"
                    f"<d:Scopes>{scopes}</d:Scopes><d:XAddrs>{self.xaddr(own)}</d:XAddrs>"
                    f"<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>")
            header = (f"<a:MessageID>urn:uuid:{secrets.token_hex(16)}</a:MessageID>"
                      f"<a:RelatesTo>{message_id.text}</a:RelatesTo>"
                      f"<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>"
                      f"<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>")
            sock.sendto(envelope(body, header), sender)
            if self.args.stray_from:
                stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                stray.bind((self.args.stray_from, 0))
                stray.sendto(envelope(body.replace(self.args.uuid, self.args.uuid + "-stray"), header), sender)
                stray.close()


def make_handler(camera):
    realm = "onvif-test"
    nonce = secrets.token_hex(16)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, headers=()):
            self.send_response(status)
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
            for key, value in headers:
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def http_digest_ok(self):
            header = self.headers.get("Authorization", "")
            if not header.startswith("Digest "):
                return False
            fields = {}
            for part in header[7:].split(","):
                key, _, value = part.strip().partition("=")
                fields[key] = value.strip('"')
            if fields.get("username") != camera.args.user or fields.get("nonce") != nonce:
                return False
            md5 = lambda text: hashlib.md5(text.encode()).hexdigest()  # noqa: E731
            ha1 = md5(f"{camera.args.user}:{realm}:{camera.args.password}")
            ha2 = md5(f"POST:{fields.get('uri', '')}")
            expected = md5(f"{ha1}:{nonce}:{fields.get('nc', '')}:{fields.get('cnonce', '')}:auth:{ha2}")
            return secrets.compare_digest(expected, fields.get("response", ""))

        def do_POST(self):
            if camera.args.answer_delay:
                time.sleep(camera.args.answer_delay / 1000)
            length = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(min(length, 1 << 20))
            try:
                root = ET.fromstring(data)
            except ET.ParseError:
                self.send(400, b"")
                return
            body = find(root, "Body")
            operation = local(body[0].tag) if body is not None and len(body) else ""
            address = self.connection.getsockname()[0]
            if operation != "GetSystemDateAndTime":
                if camera.args.http_digest:
                    signed, accepted = "http-digest", self.http_digest_ok()
                    if not accepted:
                        camera.log(f"{operation} {signed} refused")
                        challenge = f'Digest realm="{realm}", nonce="{nonce}", qop="auth", algorithm=MD5'
                        self.send(401, b"", [("WWW-Authenticate", challenge)])
                        return
                else:
                    signed, accepted = camera.check_token(root)
                    if not accepted:
                        camera.log(f"{operation} {signed} refused")
                        self.send(400, NOT_AUTHORIZED)
                        return
                camera.log(f"{operation} {signed} accepted")
            if self.path == "/onvif/device_service":
                answer = camera.answer(operation, address)
            elif self.path in ("/onvif/media_service", "/onvif/media2_service"):
                answer = camera.media_answer(operation, root, address, self.path == "/onvif/media2_service")
            else:
                answer = None
            if answer is None:
                self.send(400, envelope(
                    '<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:ActionNotSupported'
                    '</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang="en">Not supported</s:Text>'
                    '</s:Reason></s:Fault>'))
                return
            self.send(200, envelope(answer))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", action="append", required=True)
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--rtsp-port", type=int, default=8554)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--clock-offset", type=int, default=7200)
    parser.add_argument("--uuid", default="urn:uuid:" + secrets.token_hex(4) + "-0000-4000-8000-000000000001")
    parser.add_argument("--name", default="Test Camera")
    parser.add_argument("--model", default="TC-100")
    parser.add_argument("--zero-xaddr", action="store_true")
    parser.add_argument("--zero-stream-host", action="store_true")
    parser.add_argument("--http-digest", action="store_true")
    parser.add_argument("--text-only", action="store_true")
    parser.add_argument("--log")
    parser.add_argument("--stray-from")
    parser.add_argument("--answer-delay", type=int, default=0)
    parser.add_argument("--no-services", action="store_true")
    args = parser.parse_args()
    camera = Camera(args)
    server = ThreadingHTTPServer(("0.0.0.0", args.http_port), make_handler(camera))
    server.daemon_threads = True
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", PORT))
    for address in args.address:
        membership = struct.pack("4s4s", socket.inet_aton(MULTICAST), socket.inet_aton(address))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    threading.Thread(target=camera.discovery_responder, args=(sock, args.address), daemon=True).start()
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
