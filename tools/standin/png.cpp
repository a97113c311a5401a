/*
 * Builds PNG files in memory and reads the size back out of one. The encoder calls a paint
 * callback for each row from top to bottom and deflates that row at once, so only one raw row is
 * held at a time. The picture and layer makers supply such callbacks, with colours and positions
 * computed from the seed, the size and the layer index alone. There is no shared state, so equal
 * arguments paint equal pixels.
 */
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "media.h"

namespace standin {

namespace {

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length field counts only the data, while the CRC covers the four type bytes and the data,
// hence the joined body.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  put32(out, static_cast<uint32_t>(crc));
}

struct Colour {
  int r, g, b;
};

// The mask 0xBF clears bit 6, so a channel lands in 40..103 or 168..231 and fits a byte.
Colour palette(uint64_t seed, int k) {
  uint64_t v = seed * 6364136223846793005ULL + 1442695040888963407ULL * static_cast<uint64_t>(k + 1);
  v ^= v >> 29;
  return {static_cast<int>(40 + (v & 0xBF)), static_cast<int>(40 + ((v >> 8) & 0xBF)),
          static_cast<int>(40 + ((v >> 16) & 0xBF))};
}

// Adding 0.5 rounds to nearest; t must stay within 0..1 for the result to lie between a and b.
uint8_t mix(int a, int b, double t) { return static_cast<uint8_t>(a + (b - a) * t + 0.5); }

}  // namespace

std::string EncodePng(int w, int h, bool alpha, const std::function<void(int y, uint8_t* row)>& paint) {
  if (w <= 0 || h <= 0) throw std::invalid_argument("png size");
  const size_t channels = alpha ? 4 : 3;
  const size_t stride = static_cast<size_t>(w) * channels;
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += static_cast<char>(8);                 // bit depth
  ihdr += static_cast<char>(alpha ? 6 : 2);     // colour type: RGBA or RGB
  ihdr += std::string(3, '\0');                 // deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);

  z_stream zs{};
  if (deflateInit(&zs, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
  std::string idat;
  // One extra byte in front holds the row's filter type. The buffer is reused, so paint must write
  // every pixel or the previous row shows through.
  std::vector<uint8_t> row(stride + 1), buf(1 << 16);
  // A full output buffer means deflate may hold more, so it runs again until space is left over.
  // By then the row is fully consumed and can be overwritten.
  auto pump = [&](int flush) {
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  for (int y = 0; y < h; y++) {
    row[0] = 0;  // filter: none
    paint(y, row.data() + 1);
    zs.next_in = row.data();
    zs.avail_in = static_cast<uInt>(row.size());
    pump(Z_NO_FLUSH);
  }
  zs.next_in = nullptr;
  zs.avail_in = 0;
  pump(Z_FINISH);
  deflateEnd(&zs);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", "");
  return out;
}

std::string MakePicture(int w, int h, uint64_t seed) {
  Colour a = palette(seed, 0), b = palette(seed, 1), c = palette(seed, 2);
  // A diagonal gradient with a soft disc, so pictures of different seeds differ visibly.
  double cx = w * (0.3 + 0.4 * static_cast<double>(seed % 97) / 97.0);
  double cy = h * (0.3 + 0.4 * static_cast<double>((seed / 97) % 89) / 89.0);
  double radius = std::min(w, h) * 0.28, r2 = std::max(1.0, radius * radius);
  std::vector<double> tx(static_cast<size_t>(w));
  // Each axis adds at most 0.5, so t runs from 0 at the top left to 1 at the bottom right. The max
  // avoids dividing by zero for a width of 1.
  for (int x = 0; x < w; x++) tx[static_cast<size_t>(x)] = static_cast<double>(x) / std::max(1, w - 1) / 2;
  return EncodePng(w, h, false, [&](int y, uint8_t* p) {
    const double ty = static_cast<double>(y) / std::max(1, h - 1) / 2, dy2 = (y - cy) * (y - cy);
    for (int x = 0; x < w; x++, p += 3) {
      double t = tx[static_cast<size_t>(x)] + ty;
      double d2 = ((x - cx) * (x - cx) + dy2) / r2;
      uint8_t r = mix(a.r, b.r, t), g = mix(a.g, b.g, t), bl = mix(a.b, b.b, t);
      if (d2 < 1) {
        // Falls from 1 at the centre to 0 at the rim, which gives the disc its soft edge.
        double disc = 1 - d2;
        r = mix(r, c.r, disc);
        g = mix(g, c.g, disc);
        bl = mix(bl, c.b, disc);
      }
      p[0] = r;
      p[1] = g;
      p[2] = bl;
    }
  });
}

std::string MakeLayer(int w, int h, int index, int count, uint64_t seed) {
  if (index <= 1) {
    Colour a = palette(seed, 0), b = palette(seed, 1);
    return EncodePng(w, h, true, [&](int y, uint8_t* p) {
      double t = static_cast<double>(y) / std::max(1, h - 1);
      for (int x = 0; x < w; x++, p += 4) {
        p[0] = mix(a.r, b.r, t);
        p[1] = mix(a.g, b.g, t);
        p[2] = mix(a.b, b.b, t);
        p[3] = 255;
      }
    });
  }
  // One filled rectangle per layer, spread over the picture.
  Colour c = palette(seed, index + 2);
  // Slot goes from near 0 to 1 at the last layer, moving the shapes right and up. For layer 2 of 3
  // at 310 x 305, slot is 0.5 and the corner is (108, 106).
  double slot = static_cast<double>(index - 1) / std::max(1, count - 1);
  int x0 = static_cast<int>(w * (0.05 + 0.6 * slot)), y0 = static_cast<int>(h * (0.6 - 0.5 * slot));
  int x1 = std::min(w, x0 + std::max(1, w / 3)), y1 = std::min(h, y0 + std::max(1, h / 3));
  return EncodePng(w, h, true, [&](int y, uint8_t* p) {
    for (int x = 0; x < w; x++, p += 4) {
      bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      p[0] = static_cast<uint8_t>(c.r);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.b);
      p[3] = in ? 255 : 0;
    }
  });
}

bool PngSize(const std::string& png, int& w, int& h) {
  // 24 bytes cover the signature, the chunk length and type, and both dimensions.
  if (png.size() < 24 || png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  uint32_t pw = be32(16), ph = be32(20);
  // The upper bound keeps the casts to int positive; on false, w and h are left untouched.
  if (pw == 0 || ph == 0 || pw > 1u << 20 || ph > 1u << 20) return false;
  w = static_cast<int>(pw);
  h = static_cast<int>(ph);
  return true;
}

}  // namespace standin
