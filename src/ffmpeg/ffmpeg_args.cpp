#include "ffmpeg/ffmpeg_args.hpp"

#include "snapshot/jpeg_header.hpp"

namespace {

// The decoder refuses pictures larger than the feeder lets through (an 8K picture is 33 million
// pixels), for RTSP cameras too, rather than tie up a core and hundreds of megabytes per camera.
const std::string maxDecodedPixels = std::to_string(maxPicturePixels);

// Errors only: the banner, the stream description and the progress line (several a second) filled
// the log by about 200 MB a day. A failing camera's reason (refused, 401, a picture too large) is an
// error line. ffmpeg's warnings here were the scaler's "deprecated pixel format" notice at every
// start: the JPEG decoder knows only the full-range formats the scaler calls deprecated.
const std::vector<std::string> quietLogArgs = {"-hide_banner", "-nostats", "-loglevel", "error"};

// A JPEG holds full-range pictures, a camera's video limited-range ones. Left to ffmpeg, the
// scaler widened the range in a pass of its own over the whole picture, in plain C: half of a
// 1280-wide transcoder's time, where no scaling is done. A table per plane does it for a fraction,
// to within a unit of the scaler's values. The scaler first brings every picture to limited range
// (a full-range camera's, an MJPEG decoder's) and keeps the rest as it is; so marked, the
// picture goes to the encoder as full-range 4:2:0, which ffmpeg takes only with "-strict
// unofficial" (its name for the format, not for the JPEG it writes).
const std::string fullRangeFilters =
    "lutyuv=y='clip((val-16)*255/219,0,255)':u='clip((val-128)*255/224+128,0,255)'"
    ":v='clip((val-128)*255/224+128,0,255)',setparams=range=pc";

// `filterArgs` name the output's filters: the filters themselves, or where ffmpeg reads them.
std::vector<std::string> withOutputArgs(std::vector<std::string> inputArgs, std::vector<std::string> filterArgs) {
  std::vector<std::string> outputArgs = {"-an", "-sn", "-dn"};
  outputArgs.insert(outputArgs.end(), filterArgs.begin(), filterArgs.end());
  outputArgs.insert(outputArgs.end(),
                    {
                        "-fps_mode",
                        "passthrough",
                        // The JPEG encoder's frame threads held a finished picture back per extra thread.
                        "-threads",
                        "1",
                        "-strict",
                        "unofficial",
                        "-vcodec",
                        "mjpeg",
                        "-q:v",
                        "5",
                        "-f",
                        "mpjpeg",
                        "-boundary_tag",
                        "frame",
                        "pipe:1",
                    });
  inputArgs.insert(inputArgs.end(), outputArgs.begin(), outputArgs.end());
  return inputArgs;
}

std::vector<std::string> withLogArgs(const std::vector<std::string>& args) {
  std::vector<std::string> all = quietLogArgs;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

std::string transcoderFilters(int width, std::optional<std::int64_t> firstShownPts) {
  std::string filters;
  if (firstShownPts) filters = "select=gte(pts\\," + std::to_string(*firstShownPts) + "),";
  // No rate filter: it held every frame until the next had come and repeated the frames of
  // slower cameras. Passed through, every decoded picture is one part; numbered afresh, a
  // camera's timestamps that step back cannot make the encoder refuse a picture and end the stream.
  filters += "setpts=N/TB,scale=" + std::to_string(width) + ":-1:out_range=tv,format=yuv420p," + fullRangeFilters;
  return filters;
}

std::vector<std::string> rtspCopyArgs(const std::string& inputURL, bool fillMissingTimestamps) {
  // The probe stops as soon as the streams are known: the camera's SDP names them. Only the video
  // goes on, copied: no decoding, so the connection costs next to nothing.
  std::vector<std::string> args = {"-rtsp_transport",
                                   "tcp",
                                   "-probesize",
                                   "100000",
                                   "-analyzeduration",
                                   "200000",
                                   "-fflags",
                                   "genpts+discardcorrupt",
                                   "-i",
                                   inputURL,
                                   "-map",
                                   "0:v:0",
                                   "-an",
                                   "-sn",
                                   "-dn",
                                   "-c:v",
                                   "copy"};
  if (fillMissingTimestamps) {
    // A camera with B-frames sends its first key frame without a timestamp, which NUT cannot
    // carry. This filter gives it one, but holds every packet back until the next has come
    // (bench/framing.py), so only such cameras get it.
    args.insert(args.end(),
                {"-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,if(eq(PREV_OUTPTS\\,NOPTS)\\,0\\,PREV_OUTPTS+1)\\,PTS)"});
  }
  args.insert(args.end(), {"-f", "nut", "-write_index", "0", "-flush_packets", "1", "pipe:1"});
  return withLogArgs(args);
}

std::vector<std::string> packetTranscoderArgs() {
  // One decoding thread: frame threads held a picture back per extra thread. The stream head names
  // the codec and its set-up, so there is nothing to probe. The filters come on descriptor 3, read
  // once the input has begun, so that one started ahead of need waits for its width there.
  return withLogArgs(withOutputArgs({"-f", "nut", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
                                     "-threads", "1", "-max_pixels", maxDecodedPixels, "-i", "pipe:0"},
                                    {"-filter_script:v", "pipe:3"}));
}

std::vector<std::string> snapshotTranscoderArgs(int width) {
  // Each picture arrives as a multipart part with its length (snapshotPartHead), so the demuxer
  // hands it on as soon as its last byte is in; read as bare JPEGs, a picture waited for the next
  // one to start. Left to probe, ffmpeg held the first pictures back for seconds.
  return withLogArgs(
      withOutputArgs({"-f", "mpjpeg", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0", "-threads",
                      "1", "-max_pixels", maxDecodedPixels, "-vcodec", "mjpeg", "-i", "pipe:0"},
                     {"-vf", transcoderFilters(width)}));
}

std::string snapshotPartHead(size_t imageBytes) {
  return "\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(imageBytes) + "\r\n\r\n";
}
