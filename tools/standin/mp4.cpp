// A tiny but real video: H.264 Baseline, every frame an IDR picture made of
// I_PCM macroblocks (raw samples, no transform), muxed into an MP4 file with
// one video track (ftyp, moov, mdat).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media.h"

namespace standin {

namespace {

constexpr int kFps = 4;
constexpr uint32_t kTimescale = 1000;
constexpr uint8_t kProfile = 66;       // Baseline
constexpr uint8_t kConstraints = 0xC0;  // constraint_set0 and set1: Constrained Baseline
constexpr uint8_t kLevel = 30;

class BitWriter {
 public:
  void bit(unsigned b) {
    cur_ = static_cast<uint8_t>(cur_ << 1 | (b & 1));
    if (++n_ == 8) {
      bytes_.push_back(cur_);
      cur_ = 0;
      n_ = 0;
    }
  }
  void bits(uint32_t v, int count) {
    for (int i = count - 1; i >= 0; i--) bit((v >> i) & 1);
  }
  // Unsigned Exp-Golomb code.
  void ue(uint32_t v) {
    uint32_t code = v + 1;
    int len = 0;
    while ((code >> (len + 1)) != 0) len++;
    bits(0, len);
    bits(code, len + 1);
  }
  void se(int32_t v) { ue(v <= 0 ? static_cast<uint32_t>(-2 * v) : static_cast<uint32_t>(2 * v - 1)); }
  bool aligned() const { return n_ == 0; }
  void byte(uint8_t b) { bits(b, 8); }
  // rbsp_trailing_bits: a stop bit, then zeros up to the byte boundary.
  void trailing() {
    bit(1);
    while (!aligned()) bit(0);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int n_ = 0;
};

// NAL unit: header byte, then the RBSP with emulation-prevention bytes.
std::string nal(uint8_t header, const std::vector<uint8_t>& rbsp) {
  std::string out(1, static_cast<char>(header));
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out += '\x03';
      zeros = 0;
    }
    out += static_cast<char>(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::string sps(int mbW, int mbH) {
  BitWriter w;
  w.byte(kProfile);
  w.byte(kConstraints);
  w.byte(kLevel);
  w.ue(0);  // seq_parameter_set_id
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type: output order = decoding order
  w.ue(1);  // max_num_ref_frames
  w.bit(0);  // gaps_in_frame_num_value_allowed_flag
  w.ue(static_cast<uint32_t>(mbW - 1));
  w.ue(static_cast<uint32_t>(mbH - 1));
  w.bit(1);  // frame_mbs_only_flag
  w.bit(1);  // direct_8x8_inference_flag
  w.bit(0);  // frame_cropping_flag
  w.bit(0);  // vui_parameters_present_flag
  w.trailing();
  return nal(0x67, w.bytes());
}

std::string pps() {
  BitWriter w;
  w.ue(0);   // pic_parameter_set_id
  w.ue(0);   // seq_parameter_set_id
  w.bit(0);  // entropy_coding_mode_flag: CAVLC
  w.bit(0);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);   // num_slice_groups_minus1
  w.ue(0);   // num_ref_idx_l0_default_active_minus1
  w.ue(0);   // num_ref_idx_l1_default_active_minus1
  w.bit(0);  // weighted_pred_flag
  w.bits(0, 2);  // weighted_bipred_idc
  w.se(0);   // pic_init_qp_minus26
  w.se(0);   // pic_init_qs_minus26
  w.se(0);   // chroma_qp_index_offset
  w.bit(0);  // deblocking_filter_control_present_flag
  w.bit(0);  // constrained_intra_pred_flag
  w.bit(0);  // redundant_pic_cnt_present_flag
  w.trailing();
  return nal(0x68, w.bytes());
}

// One IDR frame. Samples stay within 16..240 (video range).
std::string idrFrame(int mbW, int mbH, int frame, int frames, uint64_t seed) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(7);  // slice_type: I (all slices of the picture)
  w.ue(0);  // pic_parameter_set_id
  w.bits(0, 4);  // frame_num (log2_max_frame_num = 4)
  w.ue(static_cast<uint32_t>(frame & 1));  // idr_pic_id differs between neighbouring IDRs
  w.bit(0);  // no_output_of_prior_pics_flag
  w.bit(0);  // long_term_reference_flag
  w.se(0);   // slice_qp_delta
  const int width = mbW * 16, height = mbH * 16;
  const double phase = frames > 1 ? static_cast<double>(frame) / (frames - 1) : 0;
  const int barX = static_cast<int>(phase * (width - width / 6));
  const uint8_t cb = static_cast<uint8_t>(64 + seed % 128), cr = static_cast<uint8_t>(64 + (seed >> 8) % 128);
  for (int my = 0; my < mbH; my++) {
    for (int mx = 0; mx < mbW; mx++) {
      w.ue(25);  // mb_type: I_PCM
      while (!w.aligned()) w.bit(0);  // pcm_alignment_zero_bit
      for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
          int px = mx * 16 + x, py = my * 16 + y;
          bool bar = px >= barX && px < barX + width / 6;
          int luma = bar ? 235 : 40 + 120 * (px + py) / (width + height);
          w.byte(static_cast<uint8_t>(luma));
        }
      }
      for (int plane = 0; plane < 2; plane++) {
        for (int i = 0; i < 64; i++) w.byte(plane == 0 ? cb : cr);
      }
    }
  }
  w.trailing();
  return nal(0x65, w.bytes());
}

void u8(std::string& s, uint32_t v) { s += static_cast<char>(v & 0xFF); }
void u16(std::string& s, uint32_t v) {
  u8(s, v >> 8);
  u8(s, v);
}
void u32(std::string& s, uint32_t v) {
  u16(s, v >> 16);
  u16(s, v & 0xFFFF);
}

std::string box(const char* type, const std::string& payload) {
  std::string out;
  u32(out, static_cast<uint32_t>(payload.size() + 8));
  out.append(type, 4);
  return out + payload;
}

std::string fullBox(const char* type, uint8_t version, uint32_t flags, const std::string& payload) {
  std::string head;
  u8(head, version);
  u8(head, flags >> 16);
  u16(head, flags & 0xFFFF);
  return box(type, head + payload);
}

std::string matrix() {
  std::string m;
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(m, v);
  return m;
}

std::string moov(int width, int height, const std::vector<uint32_t>& sizes, uint32_t mdatOffset,
                 const std::string& spsNal, const std::string& ppsNal) {
  const uint32_t delta = kTimescale / kFps;
  const uint32_t duration = delta * static_cast<uint32_t>(sizes.size());

  std::string mvhd;
  u32(mvhd, 0);  // creation time
  u32(mvhd, 0);  // modification time
  u32(mvhd, kTimescale);
  u32(mvhd, duration);
  u32(mvhd, 0x00010000);  // rate 1.0
  u16(mvhd, 0x0100);      // volume 1.0
  mvhd += std::string(10, '\0');
  mvhd += matrix();
  mvhd += std::string(24, '\0');
  u32(mvhd, 2);  // next track ID

  std::string tkhd;
  u32(tkhd, 0);
  u32(tkhd, 0);
  u32(tkhd, 1);  // track ID
  u32(tkhd, 0);
  u32(tkhd, duration);
  tkhd += std::string(8, '\0');
  u16(tkhd, 0);  // layer
  u16(tkhd, 0);  // alternate group
  u16(tkhd, 0);  // volume (video)
  u16(tkhd, 0);
  tkhd += matrix();
  u32(tkhd, static_cast<uint32_t>(width) << 16);
  u32(tkhd, static_cast<uint32_t>(height) << 16);

  std::string mdhd;
  u32(mdhd, 0);
  u32(mdhd, 0);
  u32(mdhd, kTimescale);
  u32(mdhd, duration);
  u16(mdhd, 0x55C4);  // language "und"
  u16(mdhd, 0);

  std::string hdlr;
  u32(hdlr, 0);
  hdlr += "vide";
  hdlr += std::string(12, '\0');
  hdlr += std::string("VideoHandler") + '\0';

  std::string vmhd;
  u16(vmhd, 0);
  vmhd += std::string(6, '\0');

  std::string dref;
  u32(dref, 1);
  dref += fullBox("url ", 0, 1, "");

  std::string avcC;
  u8(avcC, 1);  // configurationVersion
  u8(avcC, kProfile);
  u8(avcC, kConstraints);
  u8(avcC, kLevel);
  u8(avcC, 0xFF);  // 4-byte NAL lengths
  u8(avcC, 0xE1);  // one SPS
  u16(avcC, static_cast<uint32_t>(spsNal.size()));
  avcC += spsNal;
  u8(avcC, 1);  // one PPS
  u16(avcC, static_cast<uint32_t>(ppsNal.size()));
  avcC += ppsNal;

  std::string avc1(6, '\0');
  u16(avc1, 1);  // data reference index
  avc1 += std::string(16, '\0');
  u16(avc1, static_cast<uint32_t>(width));
  u16(avc1, static_cast<uint32_t>(height));
  u32(avc1, 0x00480000);  // 72 dpi
  u32(avc1, 0x00480000);
  u32(avc1, 0);
  u16(avc1, 1);  // frame count
  std::string name = "quorvel standin";
  std::string compressor(32, '\0');
  compressor[0] = static_cast<char>(name.size());
  compressor.replace(1, name.size(), name);
  avc1 += compressor;
  u16(avc1, 0x0018);  // depth
  u16(avc1, 0xFFFF);  // pre-defined -1
  avc1 += box("avcC", avcC);

  std::string stsd;
  u32(stsd, 1);
  stsd += box("avc1", avc1);

  std::string stts;
  u32(stts, 1);
  u32(stts, static_cast<uint32_t>(sizes.size()));
  u32(stts, delta);

  std::string stsc;
  u32(stsc, 1);
  u32(stsc, 1);
  u32(stsc, static_cast<uint32_t>(sizes.size()));
  u32(stsc, 1);

  std::string stsz;
  u32(stsz, 0);
  u32(stsz, static_cast<uint32_t>(sizes.size()));
  for (uint32_t s : sizes) u32(stsz, s);

  std::string stco;
  u32(stco, 1);
  u32(stco, mdatOffset);

  std::string stbl = fullBox("stsd", 0, 0, stsd) + fullBox("stts", 0, 0, stts) + fullBox("stsc", 0, 0, stsc) +
         fullBox("stsz", 0, 0, stsz) + fullBox("stco", 0, 0, stco);
  std::string minf = fullBox("vmhd", 0, 1, vmhd) + box("dinf", fullBox("dref", 0, 0, dref)) + box("stbl", stbl);
  std::string mdia = fullBox("mdhd", 0, 0, mdhd) + fullBox("hdlr", 0, 0, hdlr) + box("minf", minf);
  std::string trak = fullBox("tkhd", 0, 3, tkhd) + box("mdia", mdia);
  return box("moov", fullBox("mvhd", 0, 0, mvhd) + box("trak", trak));
}

}  // namespace

std::string MakeVideo(int w, int h, int seconds, uint64_t seed) {
  // Coded size: the short side three macroblocks, the long side following the aspect ratio.
  double aspect = (w > 0 && h > 0) ? static_cast<double>(w) / h : 16.0 / 9.0;
  int mbW = 3, mbH = 3;
  if (aspect >= 1) mbW = std::clamp(static_cast<int>(std::lround(3 * aspect)), 3, 16);
  else mbH = std::clamp(static_cast<int>(std::lround(3 / aspect)), 3, 16);
  const int frames = std::clamp(seconds, 1, 60) * kFps;

  const std::string spsNal = sps(mbW, mbH), ppsNal = pps();
  std::string mdatPayload;
  std::vector<uint32_t> sizes;
  for (int i = 0; i < frames; i++) {
    std::string frame = idrFrame(mbW, mbH, i, frames, seed);
    std::string sample;
    u32(sample, static_cast<uint32_t>(frame.size()));
    sample += frame;
    sizes.push_back(static_cast<uint32_t>(sample.size()));
    mdatPayload += sample;
  }
  std::string ftypPayload = "isom";
  u32(ftypPayload, 0x200);
  ftypPayload += "isomiso2avc1mp41";
  std::string ftyp = box("ftyp", ftypPayload);
  // The moov size does not depend on the chunk offset, so build it once to
  // learn where the media data starts.
  size_t moovSize = moov(mbW * 16, mbH * 16, sizes, 0, spsNal, ppsNal).size();
  uint32_t offset = static_cast<uint32_t>(ftyp.size() + moovSize + 8);
  return ftyp + moov(mbW * 16, mbH * 16, sizes, offset, spsNal, ppsNal) + box("mdat", mdatPayload);
}

}  // namespace standin
