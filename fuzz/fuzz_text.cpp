// One fuzzer for every text routine that a request or a camera URL reaches. The first byte picks
// the routine; each checks the properties callers rely on, not just the absence of a crash.
#include "camera/camera_url.hpp"
#include "common/mask.hpp"
#include "ffmpeg/nut_format.hpp"
#include "http/http_text.hpp"
#include "mjpeg/frame_parser.hpp"
#include "mjpeg/width_steps.hpp"
#include "snapshot/digest.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzQuery(std::string_view input) {
  auto value = firstQueryValue(input, "url");
  // A value comes only from a pair that names the key.
  if (value) check(input.find("url") != std::string_view::npos || input.find("%") != std::string_view::npos);
}

void fuzzCleanPath(std::string_view input) {
  std::string clean = cleanPath(input);
  check(!clean.empty() && clean.front() == '/');
  check(cleanPath(clean) == clean);  // redirects never loop
  check(clean.find("//") == std::string::npos);
}

void fuzzEncodeRTSPPassword(std::string_view input) {
  CameraURL camera{std::string(input)};
  std::string encoded = encodeRTSPPassword(camera);
  if (input.find('@') == std::string_view::npos) check(encoded == input);
  // Nothing before the scheme separator and nothing after the user part changes, and the mask
  // covers the whole user part.
  if (encoded != input) {
    check(camera.hasUserInfo() && camera.hasPassword());
    check(std::string_view(encoded).ends_with("@" + std::string(camera.hostAndRest())));
    check(std::string_view(encoded).starts_with(camera.schemePart()));
    check(input.rfind('@') >= input.size() - camera.hostAndRest().size() - 1);
  }
}

bool containsNoCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

void fuzzMask(std::string_view input) {
  std::string masked = maskCredentials(input);
  check(maskCredentials(masked) == masked);  // masking twice hides nothing more
  size_t slashes = input.find("//");
  size_t lastAt = input.rfind('@');
  if (slashes != std::string_view::npos && lastAt != std::string_view::npos && lastAt > slashes + 1) {
    // Nothing between "//" and the last "@" survives: past what came before "//", only the "@"
    // of "//***@" is left.
    auto before = input.substr(0, slashes);
    check(std::count(masked.begin(), masked.end(), '@') <= std::count(before.begin(), before.end(), '@') + 1);
  } else if (std::none_of(std::begin(maskedQueryKeys), std::end(maskedQueryKeys),
                          [&](std::string_view key) { return containsNoCase(input, key); })) {
    check(masked == input);  // text without a login is left alone
  }
}

void fuzzExtractParam(std::string_view input) {
  std::string value = extractParam(input, "nonce");
  check(value.size() <= input.size());
  check(input.find(value) != std::string_view::npos);
}

void fuzzParseCredentials(std::string_view input) {
  auto parsed = parseCredentials(input);
  if (parsed) check(!parsed->uri.empty() && parsed->uri.front() == '/');
  auto split = splitUserInfo(input);
  if (split && split->hasUserInfo)
    check(split->urlWithoutUserInfo.find('@') == std::string::npos || split->urlWithoutUserInfo.size() < input.size());
}

void fuzzFrameParser(std::string_view input) {
  // The transcoder's output, read in pieces of varying size as pipes hand it over.
  FrameParser parser;
  size_t at = 0;
  for (size_t step = 1; at < input.size(); step = step * 3 % 97 + 1) {
    parser.append(input.substr(at, step));
    at += step;
    while (auto frame = parser.next()) {
      // Only whole JPEGs that were in the output reach a viewer.
      check(isWholeJPEG(*frame));
      check(input.find(*frame) != std::string_view::npos);
    }
  }
}

// What a copying ffmpeg writes, read as pipes hand it over: never more than was written comes out.
void fuzzNutReader(std::string_view input) {
  NutReader reader;
  reader.append(std::string_view("nut/multimedia container\0", 25));
  size_t at = 0;
  for (size_t step = 1; at < input.size(); step = step * 5 % 131 + 1) {
    reader.append(input.substr(at, step));
    at += step;
    while (auto item = reader.next()) {
      if (auto* packet = std::get_if<VideoPacket>(&*item)) check(packet->data->size() <= input.size() + 256 * 255);
    }
  }
}

// What we write for a transcoder reads back as the same packets.
void fuzzNutRoundTrip(std::string_view input) {
  VideoDescription video{"H264", std::string(input.substr(0, input.size() % 17)), 1280, 720, 1, 90000, 0};
  NutWriter writer;
  std::string written = writer.fileHead(video);
  std::vector<VideoPacket> packets;
  for (size_t at = 0, i = 0; at < input.size(); ++i) {
    size_t size = std::min<size_t>(input.size() - at, 1 + static_cast<unsigned char>(input[at]) * 397);
    packets.push_back(
        {std::make_shared<std::string>(input.substr(at, size)), static_cast<std::int64_t>(i * 3600), i % 7 == 0});
    written += writer.packet(packets.back());
    at += size;
  }
  NutReader reader;
  reader.append(written);
  auto head = reader.next();
  check(head && std::holds_alternative<VideoDescription>(*head));
  check(std::get<VideoDescription>(*head).codecPrivate == video.codecPrivate);
  for (const VideoPacket& packet : packets) {
    auto item = reader.next();
    check(item && std::holds_alternative<VideoPacket>(*item));
    const auto& read = std::get<VideoPacket>(*item);
    check(*read.data == *packet.data && read.key == packet.key && read.pts == writer.writtenPts(packet.pts));
  }
  check(!reader.next() && reader.error().empty());
}

void fuzzPictureWidth(std::string_view input) {
  int width = pictureWidthFor(input);
  check(width == 320 || width == 480 || width == 640 || width == 960 || width == 1280);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      fuzzQuery(input);
      break;
    case 1:
      fuzzCleanPath(input);
      break;
    case 2:
      fuzzEncodeRTSPPassword(input);
      break;
    case 3:
      fuzzMask(input);
      break;
    case 4:
      fuzzExtractParam(input);
      break;
    case 5:
      fuzzParseCredentials(input);
      break;
    case 6:
      fuzzFrameParser(input);
      break;
    case 7:
      fuzzPictureWidth(input);
      break;
    case 8:
      fuzzNutReader(input);
      break;
    case 9:
      fuzzNutRoundTrip(input);
      break;
  }
  return 0;
}
