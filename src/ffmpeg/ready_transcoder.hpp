// ffmpeg spends 80-300 ms loading its two hundred libraries before it reads a byte: more than the
// rest of a new width step's first picture, which is decoding the kept pictures and encoding one.
// So while any RTSP camera is connected, one transcoder is kept started ahead of need, waiting for
// its input and its filters; the next width step, reload or tile shown again takes it.
#pragma once
#include "ffmpeg/ffmpeg_process.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string>
#include <system_error>

// An RTSP camera's transcoder (packetTranscoderArgs) with `filters` given: the one started ahead
// when it is still there, else a new one.
Started<FfmpegProcess> takeRTSPTranscoder(boost::asio::any_io_executor executor, const std::string& filters);

// Whether one is kept ready: from the first RTSP camera's connection to the last one's end. Not
// wanted, the waiting one is ended at once. Each io context (each service) keeps its own, ended
// with the context.
void keepRTSPTranscoderReady(boost::asio::any_io_executor executor, bool wanted);
