// The test ONVIF camera seen by a real ONVIF client, the `onvif` package from npm. Prints one JSON
// line.
//   node onvif_check.js discover <interface>                 what a WS-Discovery probe from it finds
//   node onvif_check.js camera <host> <port> <user> <password>  its profiles and their stream URIs
'use strict';
const path = require('node:path');
const onvif = require(path.join(__dirname, '..', 'browser', 'node_modules', 'onvif'));

const [mode, ...args] = process.argv.slice(2);
// Bounded whatever the client does.
setTimeout(() => { console.log(JSON.stringify({ error: 'timed out' })); process.exit(1); }, 15000).unref();

if (mode === 'discover') {
  onvif.Discovery.on('error', () => {});
  onvif.Discovery.probe({ timeout: 2500, resolve: false, device: args[0] }, (err, matches) => {
    if (err) { console.log(JSON.stringify({ error: String(err) })); process.exit(1); }
    const found = (matches || []).map((m) => {
      const match = m.probeMatches.probeMatch;
      return { urn: match.endpointReference.address, xaddrs: match.XAddrs, scopes: String(match.scopes) };
    });
    console.log(JSON.stringify({ found }));
    process.exit(0);
  });
} else if (mode === 'camera') {
  const [hostname, port, username, password] = args;
  new onvif.Cam({ hostname, port: Number(port), username, password, timeout: 5000 }, function (err) {
    if (err) { console.log(JSON.stringify({ error: String(err) })); process.exit(1); }
    const cam = this;
    const profiles = [];
    let left = cam.profiles.length;
    if (!left) { console.log(JSON.stringify({ profiles })); process.exit(0); }
    cam.profiles.forEach((profile, index) => {
      const token = profile.$.token;
      const encoder = profile.videoEncoderConfiguration || {};
      cam.getStreamUri({ protocol: 'RTSP', profileToken: token }, (uriErr, stream) => {
        profiles[index] = {
          token,
          name: profile.name,
          encoding: encoder.encoding,
          width: encoder.resolution && encoder.resolution.width,
          height: encoder.resolution && encoder.resolution.height,
          uri: uriErr ? null : stream.uri,
          error: uriErr ? String(uriErr) : undefined,
        };
        if (--left === 0) {
          console.log(JSON.stringify({ media2: Boolean(cam.media2Support), profiles }));
          process.exit(0);
        }
      });
    });
  });
} else {
  console.error('usage: onvif_check.js discover <interface> | camera <host> <port> <user> <password>');
  process.exit(2);
}
