#include "discovery/onvif_client.hpp"

#include "discovery/camera_exchange.hpp"
#include "discovery/discovery_text.hpp"
#include "discovery/local_networks.hpp"
#include "discovery/xml_reader.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace discovery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view deviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view media1Ns = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view media2Ns = "http://www.onvif.org/ver20/media/wsdl";
// A camera listing more profiles than this gets only these read: each costs two requests.
constexpr std::size_t maxProfiles = 8;

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string isoTime(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

enum class TokenForm { digest, text, none };

struct SoapResult {
  bool answered = false;  // an HTTP answer came
  bool authRefused = false;
  std::optional<XmlElement> body;  // the SOAP Body of a good answer
};

// Whether a SOAP fault (or what stands for one) says the login was refused.
bool isAuthFault(const XmlElement& fault) {
  std::string texts;
  std::vector<const XmlElement*> stack{&fault};
  while (!stack.empty()) {
    const XmlElement* at = stack.back();
    stack.pop_back();
    texts += lowercase(at->text) + " ";
    for (const auto& c : at->children) stack.push_back(&c);
  }
  for (std::string_view sign : {"notauthorized", "not authorized", "unauthorized", "failedauthentication",
                                "invalidsecuritytoken", "authority failure", "sender not authorized"})
    if (texts.find(sign) != std::string::npos) return true;
  return false;
}

class OnvifSession {
 public:
  OnvifSession(std::string_view user, std::string_view password)
      : user_(user), password_(password), deadline_(Clock::now() + onvifExchangeLimit) {}

  bool timeLeft() const { return Clock::now() + std::chrono::milliseconds(100) < deadline_; }

  // The camera's clock against ours, for the token's Created; asked without a login.
  bool readClock(const std::string& url) {
    auto answer = call(url, std::string(deviceNs) + "/GetSystemDateAndTime",
                       "<tds:GetSystemDateAndTime xmlns:tds=\"" + std::string(deviceNs) + "\"/>", TokenForm::none);
    if (!answer.body) return answer.answered;
    const auto* utc = answer.body->find("UTCDateTime");
    if (!utc) return true;
    std::tm when{};
    when.tm_year = std::atoi(utc->textAt("Date/Year").c_str()) - 1900;
    when.tm_mon = std::atoi(utc->textAt("Date/Month").c_str()) - 1;
    when.tm_mday = std::atoi(utc->textAt("Date/Day").c_str());
    when.tm_hour = std::atoi(utc->textAt("Time/Hour").c_str());
    when.tm_min = std::atoi(utc->textAt("Time/Minute").c_str());
    when.tm_sec = std::atoi(utc->textAt("Time/Second").c_str());
    if (when.tm_year < 70 || when.tm_mday < 1) return true;
    clockOffset_ = timegm(&when) - std::time(nullptr);
    sawDevice_ = true;
    return true;
  }

  bool sawDevice() const { return sawDevice_; }
  bool refused() const { return refused_; }

  // A request signed as the camera takes it: the digest token first, the plain one once the digest
  // is refused, then no more once both are.
  SoapResult signedCall(const std::string& url, const std::string& action, const std::string& bodyXml) {
    if (refused_) return {};
    while (true) {
      auto answer = call(url, action, bodyXml, user_.empty() ? TokenForm::none : form_);
      if (!answer.authRefused) return answer;
      if (form_ == TokenForm::digest && !user_.empty()) {
        form_ = TokenForm::text;
        continue;
      }
      refused_ = true;
      return answer;
    }
  }

 private:
  std::string securityHeader(TokenForm form) const {
    if (form == TokenForm::none) return {};
    std::string created = isoTime(std::time(nullptr) + clockOffset_);
    std::string password;
    std::string type;
    std::string nonceElement;
    if (form == TokenForm::digest) {
      std::string nonce(16, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) return {};
      password = passwordDigest(nonce, created, password_);
      type = "PasswordDigest";
      nonceElement =
          "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
          base64Encode(nonce) + "</wsse:Nonce>";
    } else {
      password = xmlEscape(password_);
      type = "PasswordText";
    }
    return "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
           "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
           "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
           "<wsse:UsernameToken><wsse:Username>" +
           xmlEscape(user_) +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#" +
           type + "\">" + password + "</wsse:Password>" + nonceElement + "<wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
  }

  SoapResult call(const std::string& url, const std::string& action, const std::string& bodyXml, TokenForm form) {
    SoapResult result;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left < std::chrono::milliseconds(100)) return result;
    std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
        securityHeader(form) + "<s:Body>" + bodyXml + "</s:Body></s:Envelope>";
    auto answer = soapPost(url, action, envelope, form == TokenForm::none ? "" : user_, password_,
                           std::min(left, onvifRequestTimeout));
    if (!answer.answered) return result;
    result.answered = true;
    auto document = parseXml(answer.body);
    const XmlElement* body = document && document->name == "Envelope" ? document->child("Body") : nullptr;
    const XmlElement* fault = body ? body->child("Fault") : nullptr;
    if (answer.status == 401 || answer.status == 403 || (fault && isAuthFault(*fault))) {
      result.authRefused = true;
      return result;
    }
    if (answer.status == 200 && body && !fault) result.body = *body;
    return result;
  }

  std::string user_;
  std::string password_;
  Clock::time_point deadline_;
  std::time_t clockOffset_ = 0;
  TokenForm form_ = TokenForm::digest;
  bool refused_ = false;
  bool sawDevice_ = false;
};

std::string codecName(std::string_view encoding) {
  std::string name = lowercase(encoding);
  if (name == "hevc") return "h265";
  return name;
}

struct Profile {
  std::string token;
  std::string name;
  std::string codec;
  int width = 0;
  int height = 0;
  double fps = 0;
};

std::vector<Profile> readProfiles(const XmlElement& body, bool media2) {
  std::vector<Profile> profiles;
  for (const auto* element : body.findAll("Profiles")) {
    if (profiles.size() >= maxProfiles) break;
    const XmlElement* encoder =
        media2 ? element->path("Configurations/VideoEncoder") : element->child("VideoEncoderConfiguration");
    if (!encoder) continue;
    Profile profile;
    profile.token = element->attribute("token");
    profile.name = element->textAt("Name");
    profile.codec = codecName(encoder->textAt("Encoding"));
    profile.width = std::atoi(encoder->textAt("Resolution/Width").c_str());
    profile.height = std::atoi(encoder->textAt("Resolution/Height").c_str());
    profile.fps = std::strtod(encoder->textAt("RateControl/FrameRateLimit").c_str(), nullptr);
    if (profile.token.empty() || profile.width < 0 || profile.height < 0 || profile.width > 16384 ||
        profile.height > 16384)
      continue;
    if (!(profile.fps >= 0 && profile.fps <= 1000)) profile.fps = 0;
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

std::string uriRequest(bool media2, bool snapshot, const std::string& token) {
  std::string escapedToken = xmlEscape(token);
  if (media2) {
    if (snapshot)
      return "<tr2:GetSnapshotUri xmlns:tr2=\"" + std::string(media2Ns) + "\"><tr2:ProfileToken>" + escapedToken +
             "</tr2:ProfileToken></tr2:GetSnapshotUri>";
    // "RTSP" is RTP interleaved in the RTSP connection, over TCP.
    return "<tr2:GetStreamUri xmlns:tr2=\"" + std::string(media2Ns) +
           "\"><tr2:Protocol>RTSP</tr2:Protocol><tr2:ProfileToken>" + escapedToken +
           "</tr2:ProfileToken></tr2:GetStreamUri>";
  }
  if (snapshot)
    return "<trt:GetSnapshotUri xmlns:trt=\"" + std::string(media1Ns) + "\"><trt:ProfileToken>" + escapedToken +
           "</trt:ProfileToken></trt:GetSnapshotUri>";
  return "<trt:GetStreamUri xmlns:trt=\"" + std::string(media1Ns) +
         "\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>"
         "<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
         escapedToken + "</trt:ProfileToken></trt:GetStreamUri>";
}

std::string uriFrom(const XmlElement& body, bool media2) {
  if (media2) {
    for (const auto& response : body.children)
      if (const auto* uri = response.child("Uri")) return uri->text;
    return {};
  }
  const auto* mediaUri = body.find("MediaUri");
  return mediaUri ? mediaUri->textAt("Uri") : std::string();
}

}  // namespace

std::string_view failureName(StreamsFailure failure) {
  switch (failure) {
    case StreamsFailure::none:
      return "";
    case StreamsFailure::loginRefused:
      return "login-refused";
    case StreamsFailure::noAnswer:
      return "no-answer";
    case StreamsFailure::notOnvif:
      return "not-onvif";
    case StreamsFailure::noStreams:
      return "no-streams";
  }
  return "";
}

std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string joined = std::string(nonce) + std::string(created) + std::string(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool answersOnvif(const std::string& deviceXAddr, std::chrono::milliseconds timeout) {
  std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
      "<tds:GetSystemDateAndTime xmlns:tds=\"" +
      std::string(deviceNs) + "\"/></s:Body></s:Envelope>";
  auto answer = soapPost(deviceXAddr, std::string(deviceNs) + "/GetSystemDateAndTime", envelope, "", "", timeout);
  if (!answer.answered) return false;
  auto document = parseXml(answer.body);
  return document && document->name == "Envelope" && document->child("Body");
}

StreamsResult readOnvifStreams(const std::string& deviceXAddr, std::string_view user, std::string_view password) {
  StreamsResult result;
  auto device = urlParts(deviceXAddr);
  if (!device || (device->scheme != "http" && device->scheme != "https")) {
    result.failure = StreamsFailure::notOnvif;
    return result;
  }
  auto subnets = localSubnets();
  const LocalSubnet* reachedOn = subnetHolding(device->host, subnets);
  // A service or stream address that cannot lead to the camera gets the one that did.
  auto repaired = [&](const std::string& url) {
    auto parts = urlParts(url);
    if (!parts || !isWrongHost(parts->host, reachedOn)) return url;
    return withHost(url, device->host);
  };

  OnvifSession session(user, password);
  if (!session.readClock(deviceXAddr)) {
    result.failure = StreamsFailure::noAnswer;
    return result;
  }

  std::string media1, media2;
  auto services = session.signedCall(deviceXAddr, std::string(deviceNs) + "/GetServices",
                                     "<tds:GetServices xmlns:tds=\"" + std::string(deviceNs) +
                                         "\"><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>");
  if (services.body) {
    for (const auto* service : services.body->findAll("Service")) {
      std::string ns = service->textAt("Namespace");
      if (ns == media1Ns) media1 = repaired(service->textAt("XAddr"));
      if (ns == media2Ns) media2 = repaired(service->textAt("XAddr"));
    }
  }
  if (media1.empty() && media2.empty() && !session.refused()) {
    auto capabilities = session.signedCall(deviceXAddr, std::string(deviceNs) + "/GetCapabilities",
                                           "<tds:GetCapabilities xmlns:tds=\"" + std::string(deviceNs) +
                                               "\"><tds:Category>All</tds:Category></tds:GetCapabilities>");
    if (capabilities.body)
      if (const auto* media = capabilities.body->find("Media")) media1 = repaired(media->textAt("XAddr"));
  }
  if (session.refused()) {
    result.failure = StreamsFailure::loginRefused;
    return result;
  }
  if (media1.empty() && media2.empty()) {
    result.failure = session.sawDevice() || services.answered ? StreamsFailure::noStreams : StreamsFailure::notOnvif;
    return result;
  }

  std::vector<Profile> profiles;
  bool useMedia2 = !media2.empty();
  for (int attempt = 0; attempt < 2 && profiles.empty() && !session.refused(); ++attempt) {
    if (attempt == 1) {
      if (!useMedia2 || media1.empty()) break;
      useMedia2 = false;  // a Media2 that fails its profiles: Media1 may still have them
    }
    const std::string& url = useMedia2 ? media2 : media1;
    std::string request = useMedia2 ? "<tr2:GetProfiles xmlns:tr2=\"" + std::string(media2Ns) +
                                          "\"><tr2:Type>All</tr2:Type></tr2:GetProfiles>"
                                    : "<trt:GetProfiles xmlns:trt=\"" + std::string(media1Ns) + "\"/>";
    auto answer = session.signedCall(url, std::string(useMedia2 ? media2Ns : media1Ns) + "/GetProfiles", request);
    if (answer.body) profiles = readProfiles(*answer.body, useMedia2);
  }
  if (session.refused()) {
    result.failure = StreamsFailure::loginRefused;
    return result;
  }

  const std::string& mediaUrl = useMedia2 ? media2 : media1;
  const std::string mediaNs(useMedia2 ? media2Ns : media1Ns);
  std::size_t largest = 0;
  for (const auto& profile : profiles) {
    if (!session.timeLeft()) break;
    auto stream = session.signedCall(mediaUrl, mediaNs + "/GetStreamUri", uriRequest(useMedia2, false, profile.token));
    if (!stream.body) continue;
    std::string uri = uriFrom(*stream.body, useMedia2);
    auto parts = urlParts(uri);
    if (!parts || (parts->scheme != "rtsp" && parts->scheme != "rtsps")) continue;
    StreamOffer offer;
    offer.url = withUserInfo(repaired(uri), user, password);
    offer.codec = profile.codec;
    offer.width = profile.width;
    offer.height = profile.height;
    offer.fps = profile.fps;
    offer.name = profile.name;
    auto snapshot =
        session.signedCall(mediaUrl, mediaNs + "/GetSnapshotUri", uriRequest(useMedia2, true, profile.token));
    if (snapshot.body) {
      std::string snapshotUri = uriFrom(*snapshot.body, useMedia2);
      auto snapshotParts = urlParts(snapshotUri);
      if (snapshotParts && (snapshotParts->scheme == "http" || snapshotParts->scheme == "https"))
        offer.snapshotUrl = withUserInfo(repaired(snapshotUri), user, password);
    }
    result.streams.push_back(std::move(offer));
  }
  if (session.refused()) {
    result.streams.clear();
    result.failure = StreamsFailure::loginRefused;
    return result;
  }
  for (std::size_t i = 0; i < result.streams.size(); ++i) {
    const auto& s = result.streams[i];
    const auto& best = result.streams[largest];
    if (static_cast<long>(s.width) * s.height > static_cast<long>(best.width) * best.height) largest = i;
  }
  for (std::size_t i = 0; i < result.streams.size(); ++i) result.streams[i].kind = i == largest ? "main" : "sub";
  if (result.streams.empty()) result.failure = StreamsFailure::noStreams;
  return result;
}

}  // namespace discovery
