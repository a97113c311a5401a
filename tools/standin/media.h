// Generated media for finished jobs: PNG pictures (zlib) and small MP4 videos
// (an H.264 stream of uncompressed PCM macroblocks in an ISO base media file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace standin {

// Encodes a PNG of w x h pixels, 8 bits per channel, RGB or RGBA. `paint`
// fills one row (w*3 or w*4 bytes) for row y.
std::string EncodePng(int w, int h, bool alpha, const std::function<void(int y, uint8_t* row)>& paint);

// An opaque generated picture; the same seed gives the same picture.
std::string MakePicture(int w, int h, uint64_t seed);
// Layer `index` (1-based) of `count` for the layer model: layer 1 is an opaque
// background, the others are one shape each on a transparent background.
std::string MakeLayer(int w, int h, int index, int count, uint64_t seed);
// Width and height from a PNG's IHDR chunk; false when the bytes are not a PNG.
bool PngSize(const std::string& png, int& w, int& h);

// A playable MP4 of `seconds` seconds whose frames keep the aspect ratio of
// w x h at a small coded size.
std::string MakeVideo(int w, int h, int seconds, uint64_t seed);

}  // namespace standin
