/*
 * Turns NUT bytes into a video description and packets, and packets back into NUT. Reading is
 * incremental: append() buffers, next() calls parseOne() until it has an item, needs more bytes or
 * has failed, and an incomplete piece is parsed again from its start. The main header must come
 * first, since its time bases and frame codes are what stream headers, syncpoints and frames are
 * read with. Writing uses one video stream with one time base, and fileHead() has to come before
 * the first packet().
 */
#include "ffmpeg/nut_format.hpp"

#include <boost/crc.hpp>

#include <algorithm>
#include <array>

namespace {

// The length is given because the id ends in a zero byte, which a plain string literal would lose:
// 24 characters and the zero make 25.
constexpr std::string_view fileId{"nut/multimedia container\0", 25};
constexpr std::uint64_t mainStartcode = 0x4E4D7A561F5F04ADULL;
constexpr std::uint64_t streamStartcode = 0x4E5311405BF2F9DBULL;
constexpr std::uint64_t syncpointStartcode = 0x4E4BE4ADEECA4569ULL;

enum FrameFlag : std::uint64_t {
  flagKey = 1,
  flagCodedPts = 8,
  flagStreamId = 16,
  flagSizeMsb = 32,
  flagChecksum = 64,
  flagReserved = 128,
  flagSideData = 256,
  flagHeaderIndex = 1024,
  flagMatchTime = 2048,
  flagCoded = 4096,
  flagInvalid = 8192,
};

// Headers, indexes and info packets are far smaller than any picture.
constexpr std::uint64_t maxPacketBytes = maxVideoPacketBytes + 64 * 1024;
// Each byte of the frame header and syncpoint that we write, and the reader's limit between
// syncpoints (it takes a frame further than that from its syncpoint as damaged).
constexpr size_t maxSyncpointDistance = 65536;
// A coded timestamp below 1 << 7 = 128 would be read as low bits only, so packet() adds 128 to
// each: 5 is written as 133.
constexpr int writtenMsbPtsShift = 7;

// Timestamps rescaled between time bases need more than 64 bits in between.
__extension__ using WideInt = __int128;

using Crc = boost::crc_optimal<32, 0x04C11DB7, 0, 0, false, false>;

std::uint32_t crcOf(std::string_view bytes) {
  Crc crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// Seven bits a byte, highest first, with the top bit set on each byte but the last: 300 is 2 * 128
// + 44 and gives 0x82 0x2C. The loop collects the groups lowest first, and runs once for zero,
// which still takes one byte.
void putV(std::string& out, std::uint64_t value) {
  std::array<char, 10> bytes;
  size_t count = 0;
  do {
    bytes[count++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value);
  while (count > 1) out.push_back(static_cast<char>(bytes[--count] | 0x80));
  out.push_back(bytes[0]);
}

// Folds the sign into an unsigned value so that small numbers stay short: 0, 1, -1, 2, -2 become
// 0, 1, 2, 3, 4. Cursor::s() undoes it.
void putS(std::string& out, std::int64_t value) {
  putV(out, value <= 0 ? static_cast<std::uint64_t>(-2 * value) : static_cast<std::uint64_t>(2 * value - 1));
}

void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A packet with a start code: its forward pointer covers the body and the body's checksum.
std::string startcodePacket(std::uint64_t startcode, std::string_view body) {
  std::string out;
  putBigEndian(out, startcode, 8);
  std::uint64_t forward = body.size() + 4;
  putV(out, forward);
  // A long packet gets a second checksum, over the start code and forward pointer written so far;
  // parseOne() skips it by the same 4096 limit.
  if (forward > 4096) putBigEndian(out, crcOf(out), 4);
  out.append(body);
  putBigEndian(out, crcOf(body), 4);
  return out;
}

}  // namespace

// Reads NUT's basic types from a byte range; running short marks it, and every read after that
// gives zero.
class NutReader::Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  bool shortOf() const { return short_; }
  size_t position() const { return position_; }
  size_t left() const { return bytes_.size() - position_; }

  // Undoes putV(). Ten bytes without a last one set overlong_ and not short_, because more input
  // would not mend that: readFrame() fails on the one and waits on the other.
  std::uint64_t v() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (position_ >= bytes_.size()) return shortNow();
      auto byte = static_cast<unsigned char>(bytes_[position_++]);
      value = (value << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) return value;
    }
    overlong_ = true;
    return 0;
  }
  std::int64_t s() {
    std::uint64_t coded = v() + 1;
    return (coded & 1) ? -static_cast<std::int64_t>(coded >> 1) : static_cast<std::int64_t>(coded >> 1);
  }
  std::uint64_t bigEndian(int count) {
    if (left() < static_cast<size_t>(count)) return shortNow();
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[position_++]);
    return value;
  }
  std::string_view bytes(std::uint64_t count) {
    if (left() < count) {
      shortNow();
      return {};
    }
    auto out = bytes_.substr(position_, count);
    position_ += count;
    return out;
  }
  bool overlong() const { return overlong_; }

 private:
  // Moving to the end makes later reads run short too, so callers can read a whole header and
  // check shortOf() once after it.
  std::uint64_t shortNow() {
    short_ = true;
    position_ = bytes_.size();
    return 0;
  }

  std::string_view bytes_;
  size_t position_ = 0;
  bool short_ = false;
  bool overlong_ = false;
};

void NutReader::append(std::string_view bytes) {
  if (!error_.empty()) return;
  // Parsed bytes go once they are a good part of the buffer, so appends stay cheap.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

void NutReader::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
}

// A pass without an item and without needMore has used up something that gives none, such as a
// syncpoint or another stream's frame, so the loop tries what follows it.
std::optional<NutReader::Item> NutReader::next() {
  while (error_.empty()) {
    bool needMore = false;
    auto item = parseOne(needMore);
    if (item) return item;
    if (needMore) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NutReader::Item> NutReader::parseOne(bool& needMore) {
  std::string_view unread = std::string_view(buffer_).substr(offset_);
  if (!sawFileId_) {
    if (unread.size() < fileId.size()) {
      needMore = true;
      return std::nullopt;
    }
    if (unread.substr(0, fileId.size()) != fileId) {
      fail("not a NUT stream");
      return std::nullopt;
    }
    sawFileId_ = true;
    offset_ += fileId.size();
    return std::nullopt;
  }
  if (unread.empty()) {
    needMore = true;
    return std::nullopt;
  }
  // The start codes handled below begin with the byte 'N', and readMainHeader() marks 'N' as an
  // invalid frame code, so the first byte settles which of the two this is.
  if (unread[0] != 'N') {
    Cursor in(unread);
    auto item = readFrame(in, needMore);
    if (!needMore && error_.empty()) offset_ += in.position();
    return item;
  }

  // A packet with a start code: wait until it is whole, then read its body.
  Cursor head(unread);
  std::uint64_t startcode = head.bigEndian(8);
  std::uint64_t forward = head.v();
  if (forward > 4096) head.bigEndian(4);
  if (head.shortOf() || head.left() < forward) {
    if (forward > maxPacketBytes) fail("packet of " + std::to_string(forward) + " bytes");
    needMore = true;
    return std::nullopt;
  }
  if (forward < 4) {
    fail("packet without its checksum");
    return std::nullopt;
  }
  Cursor body(unread.substr(head.position(), forward - 4));
  offset_ += head.position() + forward;
  switch (startcode) {
    case mainStartcode:
      // Read once only: a second pass would add the time bases again, and readSyncpoint() divides
      // by their number.
      if (!sawMainHeader_ && !readMainHeader(body)) fail("unreadable main header");
      sawMainHeader_ = true;
      return std::nullopt;
    case streamStartcode:
      if (!sawMainHeader_) {
        fail("stream header before the main header");
        return std::nullopt;
      }
      if (auto video = readStreamHeader(body)) return Item(std::move(*video));
      return std::nullopt;
    case syncpointStartcode:
      if (sawMainHeader_) readSyncpoint(body);
      return std::nullopt;
    default:
      // Info packets, indexes and start codes of later versions carry nothing we use.
      return std::nullopt;
  }
}

bool NutReader::readMainHeader(Cursor& in) {
  std::uint64_t version = in.v();
  if (version < 3 || version > 4) return false;
  if (version > 3) in.v();
  std::uint64_t streamCount = in.v();
  if (streamCount == 0 || streamCount > 256) return false;
  in.v();  // the distance between syncpoints
  std::uint64_t timeBaseCount = in.v();
  if (timeBaseCount == 0 || timeBaseCount > 256) return false;
  for (std::uint64_t i = 0; i < timeBaseCount; ++i) {
    auto num = static_cast<std::int64_t>(in.v());
    auto den = static_cast<std::int64_t>(in.v());
    // Below 2^31 each, so readSyncpoint()'s product of a 64-bit value and two of these stays under
    // 2^126 and fits WideInt. Being above zero keeps its divisor from being zero.
    if (num <= 0 || den <= 0 || num >= (1LL << 31) || den >= (1LL << 31)) return false;
    timeBases_.emplace_back(num, den);
  }
  // Lives across the groups: a group with few fields keeps the timestamp step, size multiplier,
  // stream and header index of the one before, while the size's low bits and the reserved count
  // start from zero again.
  FrameCode code;
  for (int i = 0; i < 256;) {
    code.flags = in.v();
    std::uint64_t fields = in.v();
    if (fields > 0) code.ptsDelta = in.s();
    if (fields > 1) code.sizeMul = in.v();
    if (fields > 2) code.streamId = in.v();
    code.sizeLsb = fields > 3 ? in.v() : 0;
    code.reservedCount = fields > 4 ? in.v() : 0;
    // Without a count of its own, a group has one code for each low size below the multiplier:
    // multiplier 10 and low bits 0 give 10 codes, for low sizes 0 to 9.
    std::int64_t count = fields > 5 ? static_cast<std::int64_t>(in.v())
                                    : static_cast<std::int64_t>(code.sizeMul) - static_cast<std::int64_t>(code.sizeLsb);
    if (fields > 6) in.s();
    if (fields > 7) code.headerIndex = in.v();
    for (std::uint64_t extra = 8; extra < fields && !in.shortOf(); ++extra) in.v();
    // The entry for 'N' belongs to no group, so while it lies ahead there is one place less: at i
    // = 0 a group may have 255 codes, not 256. This bound keeps the loop below inside frameCodes_.
    if (in.shortOf() || in.overlong() || count <= 0 || count > 256 - (i <= 'N') - i || code.streamId >= streamCount)
      return false;
    for (std::int64_t j = 0; j < count; ++j, ++i) {
      if (i == 'N') {
        frameCodes_[i].flags = flagInvalid;
        // Cancels the loop's ++j, so that skipping 'N' takes nothing from the group's count or its
        // low sizes.
        --j;
        continue;
      }
      frameCodes_[i] = code;
      frameCodes_[i].sizeLsb = code.sizeLsb + static_cast<std::uint64_t>(j);
    }
  }
  if (in.left() > 0) {
    std::uint64_t headerCount = in.v() + 1;
    if (headerCount > 128) return false;
    for (std::uint64_t i = 1; i < headerCount; ++i) {
      std::uint64_t length = in.v();
      if (length == 0 || length >= 256) return false;
      elisionHeaders_.emplace_back(in.bytes(length));
    }
  }
  if (in.shortOf() || in.overlong()) return false;
  streams_.resize(streamCount);
  return true;
}

std::optional<VideoDescription> NutReader::readStreamHeader(Cursor& in) {
  std::uint64_t id = in.v();
  std::uint64_t streamClass = in.v();
  std::uint64_t fourccLength = in.v();
  std::string fourcc(in.bytes(fourccLength));
  Stream stream;
  stream.timeBaseId = in.v();
  stream.msbPtsShift = static_cast<int>(in.v());
  in.v();  // the largest timestamp step
  auto decodeDelay = in.v();
  in.v();  // stream flags
  std::uint64_t privateLength = in.v();
  std::string codecPrivate(in.bytes(privateLength));
  VideoDescription video;
  if (streamClass == 0) {
    video.width = static_cast<int>(std::min<std::uint64_t>(in.v(), 1 << 20));
    video.height = static_cast<int>(std::min<std::uint64_t>(in.v(), 1 << 20));
  }
  if (in.shortOf() || in.overlong() || id >= streams_.size() || stream.timeBaseId >= timeBases_.size() ||
      stream.msbPtsShift >= 16 || decodeDelay >= 1000) {
    fail("unreadable stream header");
    return std::nullopt;
  }
  // A header repeated later in the stream changes nothing.
  if (streams_[id]) return std::nullopt;
  streams_[id] = stream;
  if (streamClass != 0 || videoStream_) return std::nullopt;
  videoStream_ = id;
  video.fourcc = std::move(fourcc);
  video.codecPrivate = std::move(codecPrivate);
  video.timeBaseNum = timeBases_[stream.timeBaseId].first;
  video.timeBaseDen = timeBases_[stream.timeBaseId].second;
  video.decodeDelay = static_cast<int>(decodeDelay);
  return video;
}

void NutReader::readSyncpoint(Cursor& in) {
  // One number carries both the time base and the time. With 2 time bases, 2001 means time base
  // 2001 % 2 = 1 and time 2001 / 2 = 1000. If that base is 1/1000 and a stream counts in 1/90000,
  // its lastPts becomes 1000 * 90000 / 1000 = 90000.
  std::uint64_t globalKeyPts = in.v();
  if (in.shortOf() || in.overlong()) return fail("unreadable syncpoint");
  auto [num, den] = timeBases_[globalKeyPts % timeBases_.size()];
  auto value = static_cast<WideInt>(globalKeyPts / timeBases_.size());
  // Every stream's last timestamp becomes the syncpoint's, in its own time base, rounded down.
  for (auto& stream : streams_) {
    if (!stream) continue;
    auto [streamNum, streamDen] = timeBases_[stream->timeBaseId];
    WideInt scaled = value * num * streamDen;
    WideInt divisor = static_cast<WideInt>(den) * streamNum;
    stream->lastPts = static_cast<std::int64_t>(scaled / divisor);
  }
}

std::optional<NutReader::Item> NutReader::readFrame(Cursor& in, bool& needMore) {
  if (!sawMainHeader_) {
    fail("frame before the main header");
    return std::nullopt;
  }
  const FrameCode& code = frameCodes_[static_cast<unsigned char>(in.bytes(1)[0])];
  std::uint64_t flags = code.flags;
  if (flags & flagInvalid) {
    fail("invalid frame code");
    return std::nullopt;
  }
  if (flags & flagCoded) flags ^= in.v();
  std::uint64_t streamId = code.streamId;
  if (flags & flagStreamId) streamId = in.v();
  std::uint64_t codedPts = 0;
  if (flags & flagCodedPts) codedPts = in.v();
  std::uint64_t size = code.sizeLsb;
  if (flags & flagSizeMsb) size += code.sizeMul * in.v();
  if (flags & flagMatchTime) in.s();
  std::uint64_t headerIndex = code.headerIndex;
  if (flags & flagHeaderIndex) headerIndex = in.v();
  std::uint64_t reserved = code.reservedCount;
  if (flags & flagReserved) reserved = in.v();
  for (std::uint64_t i = 0; i < reserved && !in.shortOf() && i < 256; ++i) in.v();
  if (flags & flagChecksum) in.bigEndian(4);
  if (in.shortOf()) {
    needMore = true;
    return std::nullopt;
  }
  // Comes before the wait for the data, so an oversized picture fails at once and is not buffered.
  // With an overlong field the size means nothing, and the next check reports it.
  if (size > maxVideoPacketBytes && !in.overlong()) {
    fail("a picture of " + std::to_string(size / 1024) + " kB, above the limit of " +
         std::to_string(maxVideoPacketBytes / (1024 * 1024)) + " MB");
    return std::nullopt;
  }
  if (in.overlong() || streamId >= streams_.size() || !streams_[streamId] || headerIndex >= elisionHeaders_.size() ||
      reserved >= 256 || (flags & flagSideData)) {
    fail("unreadable frame header");
    return std::nullopt;
  }
  // Frames above 4096 bytes carry no elided header whatever their code says, so they use the empty
  // entry 0.
  if (size > 4096) headerIndex = 0;
  const std::string& elided = elisionHeaders_[headerIndex];
  if (size < elided.size()) {
    fail("frame shorter than its elided header");
    return std::nullopt;
  }
  std::string_view data = in.bytes(size - elided.size());
  if (in.shortOf()) {
    needMore = true;
    return std::nullopt;
  }

  Stream& stream = *streams_[streamId];
  std::int64_t pts;
  if (!(flags & flagCodedPts)) {
    pts = stream.lastPts + code.ptsDelta;
  } else if (std::int64_t modulus = 1LL << stream.msbPtsShift; static_cast<std::int64_t>(codedPts) < modulus) {
    // Only the low bits: the full value closest to the last one.
    std::int64_t mask = modulus - 1;
    // Puts a window of modulus values around lastPts and picks the one with these low bits. With
    // shift 7 and lastPts 1000 the window starts at 1000 - 63 = 937; low bits 110 give ((110 -
    // 937) & 127) + 937 = 69 + 937 = 1006.
    std::int64_t delta = stream.lastPts - mask / 2;
    pts = ((static_cast<std::int64_t>(codedPts) - delta) & mask) + delta;
  } else {
    pts = static_cast<std::int64_t>(codedPts) - modulus;
  }
  // Changed only now that the whole frame is in: an incomplete one is read again later and must
  // find the same lastPts.
  stream.lastPts = pts;
  if (streamId != videoStream_) return std::nullopt;

  // The packet needs its own copy, because append() may erase or move the bytes that data points
  // to.
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(elided.size() + data.size());
  bytes->append(elided).append(data);
  return Item(VideoPacket{std::move(bytes), pts, (flags & flagKey) != 0});
}

std::string NutWriter::fileHead(const VideoDescription& video) {
  std::string out(fileId);

  std::string main;
  putV(main, 3);  // version
  putV(main, 1);  // streams
  putV(main, maxSyncpointDistance);
  putV(main, 1);  // time bases
  putV(main, static_cast<std::uint64_t>(video.timeBaseNum));
  putV(main, static_cast<std::uint64_t>(video.timeBaseDen));
  // Frame code 0 is a key frame, 1 any other; both carry stream, timestamp, size and checksum in
  // full. The rest are invalid.
  auto codeGroup = [&main](std::uint64_t flags, std::uint64_t count) {
    putV(main, flags);
    putV(main, 6);  // fields that follow
    putS(main, 0);  // timestamp step
    putV(main, 1);  // size multiplier
    putV(main, 0);  // stream
    putV(main, 0);  // size low bits
    putV(main, 0);  // reserved fields
    putV(main, count);
  };
  constexpr std::uint64_t fullFrame = flagStreamId | flagCodedPts | flagSizeMsb | flagChecksum;
  codeGroup(fullFrame | flagKey, 1);
  codeGroup(fullFrame, 1);
  // Codes 0 and 1 are taken and 'N' is not counted, which leaves 256 - 2 - 1 = 253;
  // readMainHeader() refuses a larger count.
  codeGroup(flagInvalid, 253);
  putV(main, 0);  // elision headers beyond the empty one: none
  out += startcodePacket(mainStartcode, main);

  std::string stream;
  putV(stream, 0);  // stream id
  putV(stream, 0);  // video
  putV(stream, video.fourcc.size());
  stream += video.fourcc;
  putV(stream, 0);  // time base
  putV(stream, writtenMsbPtsShift);
  putV(stream, 1ULL << 40);  // the largest timestamp step
  putV(stream, static_cast<std::uint64_t>(video.decodeDelay));
  putV(stream, 0);  // flags
  putV(stream, video.codecPrivate.size());
  stream += video.codecPrivate;
  putV(stream, static_cast<std::uint64_t>(std::max(video.width, 1)));
  putV(stream, static_cast<std::uint64_t>(std::max(video.height, 1)));
  putV(stream, 0);  // sample aspect, unknown
  putV(stream, 0);
  putV(stream, 0);  // colour space, unknown
  out += startcodePacket(streamStartcode, stream);
  // Counts as already too far, so the first packet gets a syncpoint even when it is not a key
  // frame.
  sinceSyncpoint_ = maxSyncpointDistance;
  return out;
}

// With a first packet at 5000, 5040 becomes 40 and 4990 becomes 0, as putV() takes no negative
// value. Until a packet is written the answer is 0 for any input.
std::int64_t NutWriter::writtenPts(std::int64_t pts) const {
  return std::max<std::int64_t>(0, pts - firstPts_.value_or(pts));
}

std::string NutWriter::packet(const VideoPacket& packet) {
  if (!firstPts_) firstPts_ = packet.pts;
  auto pts = static_cast<std::uint64_t>(writtenPts(packet.pts));
  std::string out;
  // The reader takes a frame that starts too far from its syncpoint as damaged; a key frame gets
  // one of its own, so that a stream may begin there.
  if (packet.key || sinceSyncpoint_ + 64 > maxSyncpointDistance) {
    std::string syncpoint;
    putV(syncpoint, pts);  // in the only time base
    putV(syncpoint, 0);    // no earlier syncpoint to point back to
    out = startcodePacket(syncpointStartcode, syncpoint);
    sinceSyncpoint_ = 0;
  }
  std::string header;
  header.push_back(packet.key ? 0 : 1);
  putV(header, 0);  // stream
  putV(header, pts + (1ULL << writtenMsbPtsShift));
  putV(header, packet.data->size());
  putBigEndian(header, crcOf(header), 4);
  out += header;
  out += *packet.data;
  // Header and data both count, so after a frame of more than 65472 bytes in all the next one gets
  // a syncpoint, key frame or not.
  sinceSyncpoint_ += header.size() + packet.data->size();
  return out;
}
