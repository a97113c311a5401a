// The local stand-in service on its own: job timeline, listings, generated
// media, canvases, uploads, fault injection, tokens, sign-in pages, scraping.
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace {

using Json = nlohmann::json;
using qvtest::StandIn;

// Result of one request. The status stays at -1 when no HTTP answer arrived at all, for example on
// a dropped connection, so a comparison with a real status code fails plainly.
struct Reply {
  int status = -1;
  std::string body;
  httplib::Headers headers;
  // Parses with exceptions turned off. A body that is not JSON becomes a discarded value and a
  // recorded test failure that quotes its first 300 characters, rather than a parse exception that
  // would hide the body.
  Json json() const {
    Json j = Json::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << body.substr(0, 300);
    return j;
  }
};

class StandInTest : public ::testing::Test {
 protected:
  // Has to run before any request, since every helper reads the port or URL from si_. The defaults
  // make jobs finish at once and leave out the demo content. A test that needs either passes its
  // own argument list, which replaces the defaults as a whole.
  void start(const std::vector<std::string>& args = {"--job-seconds", "0", "--no-seed"}) {
    si_ = std::make_unique<StandIn>(args);
  }

  // A request to the stand-in; `target` is a path or an absolute URL on it.
  Reply send(const std::string& method, std::string target, const std::string& body = "",
             const std::string& token = StandIn::kToken) {
    // Answers contain absolute URLs, while the client is already bound to host and port and wants
    // a path. rfind with position 0 is a prefix test, so a plain path passes through unchanged.
    if (target.rfind(si_->url(), 0) == 0) target = target.substr(si_->url().size());
    httplib::Client c("127.0.0.1", si_->port());
    c.set_read_timeout(20);
    httplib::Headers h;
    // An empty token leaves the header out altogether, which is how tests check pages and signed
    // URLs that need no sign-in.
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    // Any method name not listed here ends up as a GET, so a new verb needs its own branch. PUT
    // sends raw bytes as an octet stream because the upload tests use it for file contents.
    httplib::Result r = [&] {
      if (method == "POST") return c.Post(target, h, body, "application/json");
      if (method == "PATCH") return c.Patch(target, h, body, "application/json");
      if (method == "PUT") return c.Put(target, h, body, "application/octet-stream");
      if (method == "DELETE") return c.Delete(target, h, body, "application/json");
      return c.Get(target, h);
    }();
    Reply out;
    // A transport error makes the result false and there is no response to read, so the Reply
    // keeps its defaults.
    if (r) {
      out.status = r->status;
      out.body = r->body;
      out.headers = r->headers;
    }
    return out;
  }
  Reply get(const std::string& target, const std::string& token = StandIn::kToken) {
    return send("GET", target, "", token);
  }
  Reply post(const std::string& target, const Json& body) { return send("POST", target, body.dump()); }
  // Uses EXPECT, not ASSERT, because the function returns a value. After a wrong status the test
  // is marked as failed but goes on with whatever JSON came back.
  Json ok(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return r.json();
  }
  // Starts a generation and returns the job ID.
  std::string generate(const std::string& model, const Json& input) {
    Json j = ok(post("/workspaces/ws-demo/multimedia/generate", {{"model", model}, {"input", input}}));
    // An answer object without a job_id gives an empty string here, and the failure then shows up
    // in the caller's later checks.
    return j.value("job_id", "");
  }
  Json job(const std::string& id) { return ok(get("/workspaces/ws-demo/multimedia/generations/" + id)); }

  // Null until start() runs, and destroyed together with the fixture at the end of the test.
  std::unique_ptr<StandIn> si_;
};

// Labels the bytes as image/png without looking at them, so callers can also pass a fragment such
// as a bare PNG signature.
std::string dataUrl(const std::string& bytes) {
  return "data:image/png;base64," + quorvel::util::Base64Encode(bytes);
}

// Reads four bytes as a big-endian number, the byte order of both PNG and MP4. Going through
// unsigned char matters: a signed 0x89 would widen to 0xFFFFFF89 and spoil the upper bits. For
// example 00 00 01 40 gives 320. The caller must make sure that four bytes exist at the offset.
uint32_t be32(const std::string& d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

struct PngInfo {
  uint32_t width = 0, height = 0;
  // Stays -1 until an IHDR chunk is read. The PNG values tested here are 2 for RGB and 6 for RGBA.
  int colourType = -1;
};

// Checks the signature, every chunk's CRC, the chunk order and that the image
// data inflates to exactly one filter byte plus one row of pixels per line.
PngInfo CheckPng(const std::string& d) {
  // Problems are recorded with EXPECT and ADD_FAILURE, since the fatal ASSERT macros cannot be
  // used in a function that returns a value.
  PngInfo info;
  EXPECT_EQ(d.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  std::vector<std::string> order;
  // Starts behind the 8-byte signature. Twelve bytes is the smallest possible chunk: length, type
  // and CRC of four bytes each around an empty payload.
  for (size_t at = 8; at + 12 <= d.size();) {
    uint32_t len = be32(d, at);
    std::string type = d.substr(at + 4, 4);
    // The length comes from the file itself, so it is checked before the CRC and payload reads
    // below depend on it.
    if (at + 12 + len > d.size()) {
      ADD_FAILURE() << "chunk " << type << " runs past the end";
      return info;
    }
    // A PNG chunk's CRC covers the type and the payload but not the length field. It therefore
    // starts at offset 4 and runs over len + 4 bytes, and the stored value follows directly
    // behind.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(d.data() + at + 4), len + 4);
    EXPECT_EQ(crc, be32(d, at + 8 + len)) << "CRC of " << type;
    if (type == "IHDR") {
      // The payload starts at offset 8 with width and height. Bit depth sits at offset 16 and
      // colour type at 17.
      info.width = be32(d, at + 8);
      info.height = be32(d, at + 12);
      info.colourType = static_cast<unsigned char>(d[at + 17]);
    }
    // The compressed stream may be cut into several IDAT chunks at arbitrary places, so the pieces
    // are joined first and inflated as one.
    if (type == "IDAT") idat += d.substr(at + 8, len);
    // Neighbouring chunks of the same type count once, so a picture with five IDAT chunks still
    // gives IHDR, IDAT, IEND. An IDAT run interrupted by another chunk would appear twice and fail
    // the comparison.
    if (order.empty() || order.back() != type) order.push_back(type);
    at += 12 + len;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Colour type 6 has an alpha channel. The size calculation below takes one byte per channel.
  size_t channels = info.colourType == 6 ? 4 : 3;
  // Each row is a filter byte followed by its pixels. A 320x200 RGB picture needs 200 * (1 + 320 *
  // 3) = 192200 bytes.
  uLongf rawSize = static_cast<uLongf>(info.height * (1 + info.width * channels));
  // The spare byte reveals surplus data: one byte too many makes the inflated length rawSize + 1,
  // and still more makes uncompress fail for lack of room.
  std::string raw(rawSize + 1, '\0');
  // Passed in as the buffer's capacity and overwritten by uncompress with the length it really
  // produced.
  uLongf got = static_cast<uLongf>(raw.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &got, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  EXPECT_EQ(got, rawSize);
  return info;
}

// ---- MP4 and H.264 reading ----

struct Box {
  std::string type;
  // Absolute offsets into the whole file: payload is the first byte after the 8-byte box header,
  // and end is one past the last byte.
  size_t payload = 0, end = 0;
};

// Splits the range from `from` up to but excluding `to` into the boxes directly inside it, without
// descending further. The range must begin at a box header, so fixed fields in front of the
// children have to be skipped by the caller.
std::vector<Box> Children(const std::string& d, size_t from, size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    uint32_t size = be32(d, from);
    // The size includes the 8-byte header, so anything smaller is invalid, and a zero would keep
    // the loop on the same spot for ever. The special MP4 sizes 0 and 1 are therefore reported as
    // errors too.
    if (size < 8 || from + size > to) {
      ADD_FAILURE() << "bad box size at " << from;
      break;
    }
    out.push_back({d.substr(from + 4, 4), from + 8, from + size});
    from += size;
  }
  // Also catches a tail of fewer than 8 bytes, which the loop leaves unread.
  EXPECT_EQ(from, to) << "boxes do not fill their parent";
  return out;
}

// Returns the first direct child of the given type. `skip` jumps over the parent's own fields that
// stand before its children. If nothing matches, the result is an empty box with both offsets 0,
// so a Find nested around this one finds no children and reports its own failure.
Box Find(const std::string& d, const Box& parent, const std::string& type, size_t skip = 0) {
  for (const Box& b : Children(d, parent.payload + skip, parent.end)) {
    if (b.type == type) return b;
  }
  ADD_FAILURE() << "no " << type << " box";
  return {};
}

// Reads H.264 syntax elements bit by bit, highest bit of each byte first. The input must already
// have gone through Unescape, otherwise inserted bytes would shift everything behind them.
class Bits {
 public:
  explicit Bits(std::string rbsp) : d_(std::move(rbsp)) {}
  unsigned bit() {
    // Past the end it reports a failure and yields 0 without moving, so a damaged stream cannot
    // cause a read outside the string.
    if (pos_ >= d_.size() * 8) {
      ADD_FAILURE() << "read past the end of the NAL unit";
      return 0;
    }
    // Bit 10, for example, lies in byte 1 and is shifted down by 7 - 2 = 5.
    unsigned b = (static_cast<unsigned char>(d_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
    pos_++;
    return b;
  }
  // Reads n bits as an unsigned number, first bit highest. Asking for zero bits gives 0, which
  // ue() depends on for the one-bit code of the value 0.
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  // Unsigned Exp-Golomb code: some zeros, a one, then as many further bits as there were zeros.
  // The loop also consumes the one. For 00101 it counts two zeros, reads 01 as 1 and returns 4 - 1
  // + 1 = 4.
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && zeros < 32) zeros++;
    return (1u << zeros) - 1 + bits(zeros);
  }
  // Does no bounds check itself. If the jump leads past the end, the next bit() reports it.
  void skipBytes(size_t n) { pos_ += n * 8; }
  bool aligned() const { return pos_ % 8 == 0; }
  // rbsp_trailing_bits: a one, then zeros up to the end of the unit.
  void expectTrailing() {
    // The stop bit is required even when the data before it ends on a byte boundary, in which case
    // the unit closes with a whole extra byte 0x80.
    EXPECT_EQ(bit(), 1u);
    while (pos_ < d_.size() * 8) EXPECT_EQ(bit(), 0u) << "data after the stop bit";
  }

 private:
  std::string d_;
  // Counted in bits from the start of d_, not in bytes.
  size_t pos_ = 0;
};

// Drops the NAL header byte and undoes H.264 emulation prevention, where an encoder inserts a 3
// after two zero bytes so that the data cannot look like a start code. For example 00 00 03 01
// becomes 00 00 01.
std::string Unescape(const std::string& nal) {
  std::string out;
  int zeros = 0;
  for (size_t i = 1; i < nal.size(); i++) {  // byte 0 is the NAL header
    unsigned char b = static_cast<unsigned char>(nal[i]);
    if (zeros >= 2 && b == 3) {
      // The count starts again after a dropped byte, so in 00 00 03 00 00 03 both inserted bytes
      // are recognised.
      zeros = 0;
      continue;
    }
    out += static_cast<char>(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// What CheckMp4 read from the file: pixel size, number of frames and playing time.
struct VideoInfo {
  uint32_t width = 0, height = 0, samples = 0;
  double seconds = 0;
};

// Walks the MP4 box tree, decodes the SPS and every sample's slice (I_PCM
// macroblocks only) and checks that sizes and offsets agree.
VideoInfo CheckMp4(const std::string& d) {
  VideoInfo v;
  // Treats the file as a box without a header, so that Find also works on the top level.
  Box file{"file", 0, d.size()};
  auto top = Children(d, 0, d.size());
  EXPECT_GE(top.size(), 3u);
  EXPECT_EQ(top.at(0).type, "ftyp");
  // The first field of ftyp is the major brand.
  EXPECT_EQ(d.substr(top[0].payload, 4), "isom");
  Box moov = Find(d, file, "moov"), mdat = Find(d, file, "mdat");
  Box mvhd = Find(d, moov, "mvhd");
  // In a version 0 mvhd the time scale is at offset 12 and the duration, in units of that scale,
  // at 16. Converting to double before dividing keeps fractions of a second.
  v.seconds = static_cast<double>(be32(d, mvhd.payload + 16)) / be32(d, mvhd.payload + 12);
  // Reads from the inside out: moov, trak, mdia, minf, stbl. The sample tables used further down
  // are all children of stbl.
  Box stbl = Find(d, Find(d, Find(d, Find(d, moov, "trak"), "mdia"), "minf"), "stbl");
  // The 8 skipped bytes are the version and flags plus the entry count of stsd.
  Box avc1 = Find(d, Find(d, stbl, "stsd"), "avc1", 8);
  // Width and height are neighbouring 16-bit fields at offset 24, so one 32-bit read holds the
  // width in its upper half and the height in its lower half.
  v.width = be32(d, avc1.payload + 24) >> 16;
  v.height = be32(d, avc1.payload + 24) & 0xFFFF;
  // A video sample entry has 78 bytes of fixed fields before its first child box.
  Box avcC = Find(d, avc1, "avcC", 78);
  // The low two bits hold the length field's size minus one and the other six are set, so 0xFF
  // means four bytes. The sample loop depends on this when it reads each NAL length with be32.
  EXPECT_EQ(static_cast<unsigned char>(d[avcC.payload + 4]), 0xFF) << "4-byte NAL lengths";
  // Length of the first parameter set, a 16-bit number right before its bytes.
  size_t spsLen =
      (static_cast<unsigned char>(d[avcC.payload + 6]) << 8) | static_cast<unsigned char>(d[avcC.payload + 7]);
  std::string sps = d.substr(avcC.payload + 8, spsLen);
  // The lower five bits of a NAL header are the unit type.
  EXPECT_EQ(static_cast<unsigned char>(sps[0]) & 0x1F, 7) << "SPS NAL type";
  // From here the reads follow the order of the SPS syntax. Fields have no fixed position, so even
  // the uninteresting ones must be consumed to reach the next.
  Bits s(Unescape(sps));
  // This also guards the parsing: High profile would put extra fields after the parameter set ID,
  // which this reader does not handle.
  EXPECT_EQ(s.bits(8), 66u) << "Baseline profile";
  s.bits(16);  // constraint flags, level
  s.ue();      // seq_parameter_set_id
  // The stream stores the width of frame_num minus 4. It is kept because every slice header below
  // contains a frame_num of exactly that many bits.
  uint32_t frameNumBits = s.ue() + 4;
  // Type 2 adds no further fields to the SPS or to the slice headers, so nothing has to be read
  // for it in either place.
  EXPECT_EQ(s.ue(), 2u) << "pic_order_cnt_type";
  s.ue();    // max_num_ref_frames
  s.bit();   // gaps_in_frame_num_value_allowed_flag
  // Both are stored minus one and count macroblocks of 16x16 pixels.
  uint32_t mbW = s.ue() + 1, mbH = s.ue() + 1;
  // With frames only, the height in map units equals the height in macroblocks, and the slice
  // headers have no field flags.
  EXPECT_EQ(s.bit(), 1u) << "frame_mbs_only_flag";
  // This is direct_8x8_inference_flag, read to reach the cropping flag.
  s.bit();
  // Without cropping the coded size is the visible size. That is why the macroblock counts times
  // 16 must match the sample entry exactly: 20 macroblocks mean 320 pixels.
  EXPECT_EQ(s.bit(), 0u) << "frame_cropping_flag";
  EXPECT_EQ(s.bit(), 0u) << "vui_parameters_present_flag";
  s.expectTrailing();
  EXPECT_EQ(mbW * 16, v.width);
  EXPECT_EQ(mbH * 16, v.height);

  Box stsz = Find(d, stbl, "stsz"), stco = Find(d, stbl, "stco");
  // The stsz payload has version and flags, a common sample size, the count at offset 8 and then
  // one 32-bit size per sample.
  v.samples = be32(d, stsz.payload + 8);
  // With a single chunk all samples lie back to back, so the loop below finds each one by adding
  // up sizes.
  EXPECT_EQ(be32(d, stco.payload + 4), 1u) << "one chunk";
  // Chunk offsets count from the start of the file, not from the start of mdat, so the value can
  // index d directly.
  size_t at = be32(d, stco.payload + 8);
  EXPECT_EQ(at, mdat.payload) << "chunk starts the media data";
  for (uint32_t i = 0; i < v.samples; i++) {
    // The size table starts at offset 12, so sample 2 has its size at offset 20.
    uint32_t sampleSize = be32(d, stsz.payload + 12 + 4 * i);
    uint32_t nalLen = be32(d, at);
    // Each sample consists of one NAL unit and its 4-byte length, with nothing else beside it.
    EXPECT_EQ(nalLen + 4, sampleSize);
    std::string nal = d.substr(at + 4, nalLen);
    // IDR pictures depend on no earlier picture, so each frame can be decoded by itself.
    EXPECT_EQ(static_cast<unsigned char>(nal[0]) & 0x1F, 5) << "IDR slice";
    Bits b(Unescape(nal));
    // The slice starts at macroblock 0 and the loop below walks the full picture, so one slice has
    // to hold the whole frame.
    EXPECT_EQ(b.ue(), 0u) << "first_mb_in_slice";
    EXPECT_EQ(b.ue() % 5, 2u) << "I slice";
    b.ue();                // pic_parameter_set_id
    b.bits(static_cast<int>(frameNumBits));
    b.ue();                // idr_pic_id
    b.bits(2);             // dec_ref_pic_marking of an IDR picture
    b.ue();                // slice_qp_delta
    for (uint32_t mb = 0; mb < mbW * mbH; mb++) {
      uint32_t type = b.ue();
      EXPECT_EQ(type, 25u) << "I_PCM macroblock " << mb;
      // Other macroblock types have a different layout that this reader cannot follow, so every
      // later read would be nonsense. One failure is reported and the walk ends.
      if (type != 25) return v;
      while (!b.aligned()) EXPECT_EQ(b.bit(), 0u);
      // Raw samples of one 4:2:0 macroblock: 16x16 luma bytes and two 8x8 chroma blocks. The zero
      // bits before them have brought the position to a byte boundary.
      b.skipBytes(256 + 128);
    }
    b.expectTrailing();
    at += sampleSize;
  }
  EXPECT_EQ(at, mdat.end) << "samples fill the media data";
  return v;
}

// ---- tests ----

TEST_F(StandInTest, JobMovesFromPendingThroughRunningToItsFinalStatusAndStays) {
  start();
  // Two jobs of 0.75 s: pending for the first third, then running, then final.
  const std::vector<std::string> finals = {"succeeded", "failed"};
  // Index 0 is the job that succeeds and index 1 the one that fails, in all the vectors of this
  // test.
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> seen(2);
  for (size_t i = 0; i < 2; i++) {
    // Must come before generate(), because the settings are picked up by the job started next.
    ok(post("/__control/next-jobs", {{"job_seconds", 0.75}, {"final_status", finals[i]}, {"error_message", "boom"}}));
    ids.push_back(generate("gemini-3.1-flash-image-preview", {{"prompt", "a cat"}, {"seed", 42}}));
    // The first status is read right after the start, while the 0.25 s pending phase still lasts.
    // Waiting for the polling loop would risk missing it for the first job.
    seen[i].push_back(job(ids[i])["status"]);
  }
  std::vector<Json> last(2);
  std::vector<int> afterFinal(2, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs until both jobs have shown their final status three times, which tests that it stays. The
  // 10 s deadline turns a stuck job into a failed comparison instead of a hanging test.
  while ((afterFinal[0] < 3 || afterFinal[1] < 3) && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < 2; i++) {
      last[i] = job(ids[i]);
      std::string s = last[i]["status"];
      // Records changes only. Going back to an earlier status would add a fourth entry and break
      // the comparison with the expected three.
      if (seen[i].empty() || seen[i].back() != s) seen[i].push_back(s);
      if (s == finals[i]) afterFinal[i]++;
    }
    // Much shorter than the 0.25 s a job waits and the 0.5 s it runs, so no phase should slip
    // between two polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(seen[i], (std::vector<std::string>{"pending", "running", finals[i]})) << "and it stays";
  }
  // An ASSERT, so the checks below do not run on a job that has no asset.
  ASSERT_EQ(last[0]["assets"].size(), 1u);
  EXPECT_EQ(last[0]["cost"]["cost_micro_credits"], 39000);
  EXPECT_FALSE(last[0].contains("error_message"));
  EXPECT_EQ(last[1]["error_message"], "boom");
  EXPECT_TRUE(last[1]["assets"].empty());
  EXPECT_EQ(last[1]["cost"]["cost_micro_credits"], 0) << "a failed job costs nothing";
}

TEST_F(StandInTest, InstantJobsAndJobControls) {
  start();
  std::string id = generate("krea-2", {{"prompt", "a dog"}, {"creativity", "raw"}});
  Json j = job(id);
  EXPECT_EQ(j["status"], "succeeded") << "--job-seconds 0 finishes at once";
  EXPECT_EQ(j["model"], "krea-2");
  EXPECT_EQ(j["type"], "image");
  // A job can be made to fail afterwards, with the message under `error` only.
  ok(post("/__control/jobs/" + id, {{"final_status", "failed"}, {"error", "content policy"}}));
  j = job(id);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["error"], "content policy");
  EXPECT_FALSE(j.contains("error_message"));
  // A control can also move a finished job back to running, so a final status is only final as
  // long as no test changes it.
  ok(post("/__control/jobs/" + id, {{"status", "running"}}));
  EXPECT_EQ(job(id)["status"], "running");
  // Leaves out the cost field altogether, which differs from the zero cost of a failed job.
  ok(post("/__control/jobs/" + id, {{"omit_cost", true}, {"status", "succeeded"}}));
  EXPECT_FALSE(job(id).contains("cost"));
  EXPECT_EQ(get("/workspaces/ws-demo/multimedia/generations/gen_missing").status, 404);
  // Another workspace's path is refused for the demo token.
  EXPECT_EQ(get("/workspaces/ws-other/multimedia/generations/" + id).status, 403);
}

TEST_F(StandInTest, GenerationRequestsAreValidatedAgainstTheModel) {
  start();
  // Just the eight signature bytes. That is enough for the checks in this table, which look at the
  // form and number of references per model.
  const std::string png = dataUrl("\x89PNG\r\n\x1a\n");
  struct Case {
    std::string model;
    Json input;
    int status;
    std::string text;  // part of the error, or of nothing for success
  };
  // Each refusal is identified by a piece of its message, so a request turned down for the wrong
  // reason also fails. Numbers far out of range are covered too: a lip-sync duration of 1e300 has
  // to be accepted without trouble.
  std::vector<Case> cases = {
      {"no-such-model", {{"prompt", "x"}}, 400, "unknown model \"no-such-model\""},
      {"gemini-3.1-flash-image-preview", {{"seed", 1}}, 400, "input.prompt is required"},
      {"gemini-3.1-flash-image-preview", {{"prompt", "x"}, {"dimension", "16:9"}}, 400, "invalid dimension"},
      {"gemini-3.1-flash-image-preview", {{"prompt", "x"}, {"images_base64", Json::array({"hello"})}}, 400,
       "not an image data URL"},
      {"krea-2", {{"prompt", "x"}, {"images_base64", Json::array({png})}}, 400, "does not accept reference images"},
      {"flux-2-pro", {{"prompt", "x"}, {"images_base64", Json::array({png, png, png, png, png})}}, 400,
       "accepts at most 4"},
      {"krea-2", {{"prompt", "x"}, {"creativity", "wild"}}, 400, "valid values: raw, low, medium, high"},
      {"veo-3.1-fast-generate-preview", {{"prompt", "x"}, {"duration_seconds", 5}}, 400, "valid values: 4, 6, 8"},
      {"veo-3.1-fast-generate-preview", {{"seed", 3}}, 400, "input.prompt is required"},
      {"recraft-crisp-upscale", {{"prompt", "x"}}, 400, "input.image is required"},
      {"qwen-image-layered", {{"images_base64", Json::array({png})}, {"num_outputs", 11}}, 400, "at most 10"},
      {"flux-2-pro", {{"prompt", "x"}, {"metadata", "turn"}}, 400, "metadata must be an object"},
      // Accepted: sizes outside the listed ones, references where allowed, image-to-video without prompt.
      {"gemini-3.1-flash-image-preview", {{"prompt", "x"}, {"dimension", "999x1"}}, 200, ""},
      {"seedream-4.0", {{"prompt", "x"}, {"images_base64", Json::array({png})}}, 200, ""},
      {"veo-3.1-fast-generate-preview", {{"first_frame_image", png}}, 200, ""},
      {"sync-lipsync-2", {{"video_url", "http://127.0.0.1/v.mp4"}, {"audio_url", "http://127.0.0.1/a.mp3"}}, 200, ""},
      {"sync-lipsync-2", {{"video_url", "http://127.0.0.1/v.mp4"}, {"duration_seconds", 1e300}}, 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = post("/workspaces/ws-demo/multimedia/generate", {{"model", c.model}, {"input", c.input}});
    EXPECT_EQ(r.status, c.status) << c.model << " " << c.input.dump() << " -> " << r.body;
    if (c.status != 200) {
      EXPECT_NE(r.json().value("error", "").find(c.text), std::string::npos) << r.body;
    } else {
      EXPECT_FALSE(r.json().value("job_id", "").empty());
    }
  }
  // The body is valid JSON but an array, not the object the endpoint needs.
  EXPECT_EQ(post("/workspaces/ws-demo/multimedia/generate", Json::array()).status, 400);
  // Costs: per picture, or per second of video.
  Json veo =
      ok(post("/workspaces/ws-demo/multimedia/generate",
              {{"model", "veo-3.1-fast-generate-preview"}, {"input", {{"prompt", "x"}, {"duration_seconds", 6}}}}));
  // Six seconds at 100000 micro-credits each.
  EXPECT_EQ(veo["estimated_cost_micro_credits"], 600000);
  EXPECT_EQ(veo["capability"], "text_to_video");
}

TEST_F(StandInTest, BillingRefusals) {
  start();
  // The long job time keeps the first generation active for the whole test, so the second one
  // meets the limit of one.
  ok(post("/__control/settings", {{"max_concurrent_jobs", 1}, {"job_seconds", 60}}));
  generate("gemini-3.1-flash-image-preview", {{"prompt", "first"}});
  Reply r = post("/workspaces/ws-demo/multimedia/generate",
                 {{"model", "gemini-3.1-flash-image-preview"}, {"input", {{"prompt", "second"}}}});
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(r.json()["code"], "concurrency_limit_reached");
  EXPECT_FALSE(r.json().value("message", "").empty());
  // The 60 s job is still active, yet the next generation is accepted, so a limit of 0 means no
  // limit. The credits now cover one picture but not two.
  ok(post("/__control/settings", {{"max_concurrent_jobs", 0}, {"credits_micro_credits", 50000}}));
  generate("gemini-3.1-flash-image-preview", {{"prompt", "paid"}});  // 39000 of 50000
  // After 39000 of 50000 are spent, 11000 remain, too little for another picture.
  r = post("/workspaces/ws-demo/multimedia/generate",
           {{"model", "gemini-3.1-flash-image-preview"}, {"input", {{"prompt", "broke"}}}});
  EXPECT_EQ(r.status, 402);
  // The two refusals share status 402 but not their form: the concurrency limit gives a code and a
  // message, missing credits just an error text.
  EXPECT_FALSE(r.json().contains("code")) << "an unstructured refusal";
  EXPECT_NE(r.json()["error"].get<std::string>().find("insufficient credits"), std::string::npos);
}

TEST_F(StandInTest, PicturesAreValidPngsOfTheRequestedSize) {
  start();
  std::string id = generate("gemini-3.1-flash-image-preview", {{"prompt", "sunset"}, {"dimension", "320x200"}});
  Json asset = job(id)["assets"][0];
  EXPECT_EQ(asset["format"], "png");
  EXPECT_EQ(asset["model"], "gemini-3.1-flash-image-preview");
  // The absolute URL needs no token; the asset path and the asset request do.
  Reply byUrl = get(asset["asset_url"], "");
  ASSERT_EQ(byUrl.status, 200);
  // The announced size has to match the bytes really served.
  EXPECT_EQ(byUrl.body.size(), asset["size_bytes"].get<size_t>());
  PngInfo info = CheckPng(byUrl.body);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 200u);
  EXPECT_EQ(info.colourType, 2);
  EXPECT_EQ(get(asset["asset_path"]).body, byUrl.body);
  EXPECT_EQ(get(asset["asset_path"], "").status, 401);
  EXPECT_EQ(get("/workspaces/ws-demo/multimedia/generations/" + id + "/asset").body, byUrl.body);
  std::string url = asset["asset_url"];
  // Cuts the signature off the query string. The storage URL is then refused although the rest of
  // it is unchanged.
  EXPECT_EQ(get(url.substr(0, url.find("&sig=")), "").status, 403) << "unsigned storage URL";
  // The picture follows the seed: same seed, same bytes; another seed, other bytes.
  auto pictureOf = [&](int seed) {
    std::string j =
        generate("gemini-3.1-flash-image-preview", {{"prompt", "sunset"}, {"dimension", "64x64"}, {"seed", seed}});
    return get("/workspaces/ws-demo/multimedia/generations/" + j + "/asset").body;
  };
  // Two separate jobs are compared here, so equal bytes show that the picture does not depend on
  // the job ID or the time.
  EXPECT_EQ(pictureOf(5), pictureOf(5));
  EXPECT_NE(pictureOf(5), pictureOf(6));

  // Layers: one RGBA PNG per requested layer, the size of the source picture.
  std::string source = pictureOf(9);
  std::string layers =
      generate("qwen-image-layered", {{"images_base64", Json::array({dataUrl(source)})}, {"num_outputs", 3}});
  Json assets = job(layers)["assets"];
  ASSERT_EQ(assets.size(), 3u);
  // Identical pictures would collapse into one entry, so three entries at the end prove that the
  // layers differ.
  std::set<std::string> distinct;
  for (const auto& a : assets) {
    Reply r = get(a["asset_url"], "");
    PngInfo l = CheckPng(r.body);
    EXPECT_EQ(l.width, 64u);
    EXPECT_EQ(l.height, 64u);
    EXPECT_EQ(l.colourType, 6);
    distinct.insert(r.body);
  }
  EXPECT_EQ(distinct.size(), 3u);
  // Upscaling doubles the source size.
  std::string up = generate("recraft-crisp-upscale", {{"image", dataUrl(source)}});
  PngInfo u = CheckPng(get("/workspaces/ws-demo/multimedia/generations/" + up + "/asset").body);
  EXPECT_EQ(u.width, 128u);
  EXPECT_EQ(u.height, 128u);
}

TEST_F(StandInTest, VideosAreDecodableMp4Files) {
  start();
  struct Case {
    Json input;
    double seconds;
    bool portrait;
  };
  // The second case gives no duration and expects 8 seconds, the model's default.
  for (const auto& c :
       std::vector<Case>{{{{"prompt", "waves"}, {"duration_seconds", 4}, {"dimension", "1920x1080"}}, 4, false},
                         {{{"prompt", "waves"}, {"dimension", "1080x1920"}}, 8, true}}) {
    std::string id = generate("veo-3.1-fast-generate-preview", c.input);
    Json asset = job(id)["assets"][0];
    EXPECT_EQ(asset["asset_type"], "video");
    EXPECT_EQ(asset["format"], "mp4");
    Reply r = get(asset["asset_url"], "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("Content-Type")->second, "video/mp4");
    VideoInfo v = CheckMp4(r.body);
    EXPECT_DOUBLE_EQ(v.seconds, c.seconds);
    // Four frames per second: 16 samples for 4 seconds and 32 for 8.
    EXPECT_EQ(v.samples, static_cast<uint32_t>(c.seconds * 4));
    // Compares the orientation and not the pixel size, so the files may be smaller than the
    // dimension asked for.
    EXPECT_EQ(v.width > v.height, !c.portrait) << v.width << "x" << v.height;
  }
}

TEST_F(StandInTest, JobListPagesAndFilters) {
  start();
  EXPECT_EQ(ok(get("/workspaces/ws-demo/multimedia/generations"))["data"], Json::array()) << "--no-seed starts empty";
  // Small synthetic assets keep the seeding quick.
  Json images =
      ok(post("/__control/jobs", {{"model", "gemini-3.1-flash-image-preview"}, {"count", 15}, {"asset_bytes", 16}}));
  // Together with the 15 images this makes 25 jobs: 6 videos that succeed here and 4 that fail in
  // the next request.
  ok(post("/__control/jobs", {{"model", "veo-3.1-fast-generate-preview"}, {"count", 6}, {"asset_bytes", 16}}));
  ok(post("/__control/jobs",
          {{"model", "veo-3.1-fast-generate-preview"}, {"count", 4}, {"final_status", "failed"}, {"asset_bytes", 16}}));
  // items is the number on the page, total counts all jobs that match the filters regardless of
  // paging, and limit is the value the server really applied.
  struct Case {
    std::string query;
    size_t items;
    int total;
    int limit;
  };
  // Without a limit the page size is 20, and a request for 500 is cut to 100. In the last row 6
  // videos succeeded, so skipping 4 leaves 2 although the limit would allow 4.
  for (const auto& c : std::vector<Case>{{"", 20, 25, 20},
                                         {"?limit=10&offset=0", 10, 25, 10},
                                         {"?limit=10&offset=20", 5, 25, 10},
                                         {"?limit=10&offset=30", 0, 25, 10},
                                         {"?limit=500", 25, 25, 100},
                                         {"?status=failed", 4, 4, 20},
                                         {"?type=video", 10, 10, 20},
                                         {"?type=image&status=succeeded", 15, 15, 20},
                                         {"?type=video&status=succeeded&limit=4&offset=4", 2, 6, 4}}) {
    Json page = ok(get("/workspaces/ws-demo/multimedia/generations" + c.query));
    EXPECT_EQ(page["data"].size(), c.items) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
  }
  // Newest first: the last seeded image job leads the image listing.
  Json first = ok(get("/workspaces/ws-demo/multimedia/generations?type=image&limit=1"))["data"][0];
  // The control answer lists the IDs in order of creation, so its last one is the newest job.
  EXPECT_EQ(first["id"], images["ids"].back());
  for (const char* key : {"id", "status", "model", "type", "created_at"}) EXPECT_TRUE(first.contains(key)) << key;
  // A limit of 0 is refused while one that is too large is merely reduced.
  for (const char* bad : {"?status=done", "?type=audio", "?offset=-1", "?limit=0", "?limit=ten"}) {
    EXPECT_EQ(get(std::string("/workspaces/ws-demo/multimedia/generations") + bad).status, 400) << bad;
  }
}

TEST_F(StandInTest, CanvasWritesAreCheckedAgainstTheVersion) {
  start();
  Json objects = Json::array({{{"id", "a"}, {"type", "text"}}, {{"id", "b"}, {"type", "image"}, {"x", 5}}});
  ok(post("/__control/canvases", {{"id", "cv1"}, {"version", 5}, {"objects", objects}}));
  const std::string path = "/workspaces/ws-demo/canvas/cv1";
  Json cv = ok(get(path));
  EXPECT_EQ(cv["content"]["version"], 5);
  for (const char* key : {"id", "workspace_id", "name", "content", "updated_at", "asset_urls"}) {
    EXPECT_TRUE(cv.contains(key)) << key;
  }
  // A write names the version it was based on. It is accepted if that is still the stored one, and
  // each accepted write raises the version by one.
  auto patch = [&](const Json& body) { return send("PATCH", path + "/content", body.dump()); };
  // Based on version 4 while the canvas is at 5.
  Reply stale = patch({{"version", 4}, {"objects", Json::array({objects[1]})}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.body.find("version_conflict"), std::string::npos);
  EXPECT_EQ(ok(get(path))["content"]["objects"], objects) << "a refused write changes nothing";

  // The same objects in reverse order, so the reply shows that the order sent is the order stored.
  Json written = ok(patch({{"version", 5}, {"objects", Json::array({objects[1], objects[0]})}}));
  EXPECT_EQ(written["content"]["version"], 6);
  EXPECT_EQ(written["content"]["objects"][0]["id"], "b");
  EXPECT_EQ(patch({{"version", 5}, {"objects", objects}}).status, 409) << "the old version is stale now";

  // Emptying the canvas needs confirmDelete.
  EXPECT_EQ(patch({{"version", 6}, {"objects", Json::array()}}).status, 400);
  // An accepted deletion is a write like the others and moves the canvas from 6 to 7.
  EXPECT_EQ(ok(patch({{"version", 6}, {"objects", Json::array()}, {"confirmDelete", true}}))["content"]["version"], 7);

  // Another editor saving first makes a current-looking write stale once.
  ok(post("/__control/canvases/cv1", {{"concurrent_writes", 1}}));
  EXPECT_EQ(patch({{"version", 7}, {"objects", objects}}).status, 409);
  int current = ok(get(path))["content"]["version"];
  // The other editor's save took version 7 to 8, which is why the write based on 7 was refused.
  // Reading the canvas again is enough to recover.
  EXPECT_EQ(current, 8);
  EXPECT_EQ(patch({{"version", current}, {"objects", objects}}).status, 200);

  EXPECT_EQ(patch({{"objects", objects}}).status, 400) << "no version";
  EXPECT_EQ(patch({{"version", 1e300}, {"objects", objects}}).status, 409) << "a huge version is just stale";
  // The canvas stands at 9 by now. Sending the current version makes sure the refusal comes from
  // the missing ID and not from a conflict.
  EXPECT_EQ(patch({{"version", 9}, {"objects", Json::array({{{"x", 1}}})}}).status, 400) << "object without id";
  EXPECT_EQ(get("/workspaces/ws-demo/canvas/nope").status, 404);
}

TEST_F(StandInTest, GenerationsFromACanvasTurnLandOnTheCanvas) {
  // Leaves out --no-seed, since the test needs the cv-demo canvas to exist.
  start({"--job-seconds", "0"});  // with the demo canvas
  Json before = ok(get("/workspaces/ws-demo/canvas/cv-demo"));
  size_t objects = before["content"]["objects"].size();
  std::string id =
      generate("gemini-3.1-flash-image-preview",
               {{"prompt", "poster"},
                {"metadata", {{"surface", "canvas_agent"}, {"canvas_id", "cv-demo"}, {"title", "Poster"}}}});
  // The answer itself is not used beyond its status, but the job is read once before the canvas is
  // looked at.
  job(id);
  Json after = ok(get("/workspaces/ws-demo/canvas/cv-demo"));
  ASSERT_EQ(after["content"]["objects"].size(), objects + 1);
  // Placing the picture counts as one write, so an editor still holding the previous version would
  // now get a conflict.
  EXPECT_EQ(after["content"]["version"], before["content"]["version"].get<int>() + 1);
  Json placed = after["content"]["objects"].back();
  EXPECT_EQ(placed["name"], "Poster");
  EXPECT_EQ(placed["metadata"]["generationRequestId"], id);
  // The placed picture loads without a token, as an image in a page would have to.
  EXPECT_EQ(get(placed["src"], "").status, 200);
}

TEST_F(StandInTest, AttachmentUploadsAndDeliveries) {
  start();
  // Makes the delivery of c.pdf fail even though its upload succeeds, so both kinds of failure
  // appear in one finalize answer.
  ok(post("/__control/settings", {{"delivery_status_by_name", {{"c.pdf", "rejected"}}}}));
  const std::string base = "/workspaces/ws-demo/velder/turns/turn-1/attachments/";
  Json files = Json::array({{{"name", "a.png"}, {"mime_type", "image/png"}, {"size_bytes", 5}},
                            {{"name", "b.txt"}, {"mime_type", "text/plain"}, {"size_bytes", 3}},
                            {{"name", "c.pdf"}, {"mime_type", "application/pdf"}, {"size_bytes", 1}}});
  Json slots = ok(post(base + "begin", {{"files", files}}))["slots"];
  ASSERT_EQ(slots.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(slots[i]["name"], files[i]["name"]) << "one slot per file, in order";
    EXPECT_EQ(slots[i]["method"], "PUT");
    EXPECT_EQ(slots[i]["upload_url"].get<std::string>().rfind(si_->url() + "/uploads/", 0), 0u);
  }
  std::string url0 = slots[0]["upload_url"];
  EXPECT_EQ(send("PUT", url0, "12345", "").status, 200) << "no token needed";
  // Seven bytes are sent for a file announced with three. The slot stays without an upload, which
  // the finalize answer reports as failed further down.
  EXPECT_EQ(send("PUT", slots[1]["upload_url"], "toolong", "").status, 400) << "size differs from the announcement";
  EXPECT_EQ(send("POST", slots[1]["upload_url"], "abc", "").status, 405) << "wrong method";
  // The same address without its query string, so the missing signature is the only difference
  // from the upload that worked.
  EXPECT_EQ(send("PUT", url0.substr(0, url0.find("?sig=")), "12345", "").status, 403) << "no signature";
  EXPECT_EQ(send("PUT", slots[2]["upload_url"], "x", "").status, 200);

  // Includes the slot that was never filled. Finalize has to answer for each ID rather than refuse
  // the whole request.
  Json ids = Json::array({slots[0]["id"], slots[1]["id"], slots[2]["id"]});
  Json deliveries = ok(post(base + "finalize", {{"ids", ids}}))["deliveries"];
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0], Json({{"id", slots[0]["id"]}, {"name", "a.png"}, {"status", "delivered"}}));
  EXPECT_EQ(deliveries[1]["status"], "failed") << "never uploaded";
  EXPECT_EQ(deliveries[2]["status"], "rejected");
  EXPECT_FALSE(deliveries[2].value("error", "").empty());

  Json uploads = ok(get("/__control/uploads"))["uploads"];
  ASSERT_EQ(uploads.size(), 3u);
  // The recorded hash shows that the bytes arrived unchanged.
  EXPECT_EQ(uploads[0]["sha256"], quorvel::util::SHA256Hex("12345").value);
  EXPECT_EQ(uploads[0]["content_length_header"], true);
  EXPECT_EQ(uploads[0]["chunked"], false);
  EXPECT_EQ(uploads[0]["delivered"], true);
  EXPECT_EQ(uploads[1]["uploaded"], false);

  EXPECT_EQ(uploads[2]["data_base64"], quorvel::util::Base64Encode("x"));
  EXPECT_EQ(ok(get("/__control/uploads"))["max_in_flight"], 1) << "one upload at a time so far";

  // Uploads can be refused by file name, and concurrent uploads are counted.
  ok(post("/__control/settings", {{"upload_status_by_name", {{"b.txt", 403}}}}));
  // The order is swapped on purpose of the index: two[0] is b.txt, which the setting refuses, and
  // two[1] is a.png.
  Json two = ok(post(base + "begin", {{"files", Json::array({files[1], files[0]})}}))["slots"];
  // Holds both uploads for 300 ms so that they overlap. Without the delay one could finish before
  // the other began, and the maximum would stay at 1.
  ok(post("/__control/faults", {{"path", "/uploads/*"}, {"delay_ms", 300}, {"count", 2}}));
  Reply refused, accepted;
  // send() creates its own client on each call, so the two threads share no connection. The reply
  // written by this thread may be read only after join().
  std::thread other([&] { refused = send("PUT", two[0]["upload_url"], "abc", ""); });
  accepted = send("PUT", two[1]["upload_url"], "12345", "");
  other.join();
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("b.txt"), std::string::npos);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(ok(get("/__control/uploads"))["max_in_flight"], 2);

  // With an empty method the client uses POST.
  ok(post("/__control/settings", {{"upload_method", ""}}));
  Json slot = ok(post(base + "begin", {{"files", Json::array({files[0]})}}))["slots"][0];
  EXPECT_EQ(slot["method"], "");
  // POST is accepted here although it gave 405 above, because the slot no longer asks for PUT.
  EXPECT_EQ(send("POST", slot["upload_url"], "12345", "").status, 200);
  EXPECT_EQ(post(base + "begin", {{"files", Json::array()}}).status, 400);
  EXPECT_EQ(post(base + "finalize", {{"ids", Json::array()}}).status, 400);
}

TEST_F(StandInTest, FaultsAnswerWithStatusDelayOrDroppedConnection) {
  start();
  // Status and body, for `count` matching requests, after `skip` untouched ones.
  ok(post("/__control/faults", {{"method", "GET"}, {"path", "/users/*"}, {"skip", 1}, {"count", 2}, {"status", 503},
                                {"body", {{"error", "maintenance"}}}}));
  EXPECT_EQ(get("/users/profile").status, 200);
  for (int i = 0; i < 2; i++) {
    Reply r = get("/users/profile");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["error"], "maintenance");
  }
  EXPECT_EQ(get("/users/profile").status, 200) << "the fault is used up";
  // A fault that has run through its count disappears from the list, so leftovers are easy to
  // notice.
  EXPECT_EQ(ok(get("/__control/faults"))["faults"], Json::array());

  // Method filter and a plain-text body.
  ok(post("/__control/faults",
          {{"method", "POST"}, {"path", "*/generate"}, {"status", 500}, {"body", "<html>oops</html>"}}));
  // A GET on another path matches neither part of the fault, which remains in place for the POST
  // below.
  EXPECT_EQ(get("/multimedia/models").status, 200);
  Reply r = post("/workspaces/ws-demo/multimedia/generate", {{"model", "krea-2"}, {"input", {{"prompt", "x"}}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "<html>oops</html>");

  // A delay before the normal answer.
  ok(post("/__control/faults", {{"path", "/users/profile"}, {"delay_ms", 300}}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/users/profile").status, 200);
  // Checks a lower bound only, so a slow machine cannot make the test fail.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // A dropped connection after N bytes of the real answer.
  std::string id = generate("gemini-3.1-flash-image-preview", {{"prompt", "x"}, {"dimension", "256x256"}});
  Json asset = job(id)["assets"][0];
  ok(post("/__control/faults", {{"path", "/storage/*"}, {"drop_after_bytes", 1000}}));
  // A client of its own, because send() discards the body when a transfer breaks off. The receiver
  // callback below keeps each piece as it arrives.
  httplib::Client c("127.0.0.1", si_->port());
  std::string received;
  std::string url = asset["asset_url"];
  auto res = c.Get(url.substr(si_->url().size()), [&](const char* data, size_t n) {
    received.append(data, n);
    return true;
  });
  // The announced length is never reached, so the client must report an error even though it did
  // receive data.
  EXPECT_FALSE(res) << "the transfer must fail";
  EXPECT_EQ(received.size(), 1000u);
  EXPECT_EQ(get(url, "").body.size(), asset["size_bytes"].get<size_t>()) << "the next request is whole";

  // Control requests are never faulted, and bad faults are refused.
  ok(post("/__control/faults", {{"path", "*"}, {"status", 500}, {"count", -1}}));
  EXPECT_EQ(get("/__control/faults").status, 200);
  EXPECT_EQ(get("/users/profile").status, 500);
  EXPECT_EQ(send("DELETE", "/__control/faults").status, 200);
  EXPECT_EQ(get("/users/profile").status, 200);
  // Matches everything but asks for no effect. The next line is refused for a status that is not a
  // valid HTTP code.
  EXPECT_EQ(post("/__control/faults", {{"path", "*"}}).status, 400);
  EXPECT_EQ(post("/__control/faults", {{"status", 42}}).status, 400);
}

TEST_F(StandInTest, RequestsAreRecordedForInspection) {
  start();
  generate("krea-2", {{"prompt", "logged"}});
  // The path filter takes the same kind of wildcard pattern as the faults do.
  Json log = ok(get("/__control/requests?path=*/generate"))["requests"];
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["authorization"], std::string("Bearer ") + StandIn::kToken);
  EXPECT_EQ(log[0]["content_type"], "application/json");
  EXPECT_EQ(log[0]["body"]["input"]["prompt"], "logged");
  // Percent-encoded segments are decoded one by one: %2F stays inside the job ID.
  EXPECT_EQ(get("/workspaces/ws-demo/multimedia/generations/a%2Fb").status, 404);
  Json last = ok(get("/__control/requests"))["requests"].back();
  // The log keeps the path as it was sent, still encoded. Decoding it first would show an extra
  // path segment.
  EXPECT_EQ(last["path"], "/workspaces/ws-demo/multimedia/generations/a%2Fb");
}

TEST_F(StandInTest, TokensRefreshAndProfile) {
  start();
  EXPECT_EQ(get("/users/profile", "").status, 401);
  EXPECT_EQ(get("/users/profile", "wrong").status, 401);
  EXPECT_EQ(ok(get("/users/profile"))["email"], "demo@example.com");
  EXPECT_EQ(get("/multimedia/models", "").status, 401);

  // An expired token is refused but can be refreshed into a working one.
  ok(post("/__control/tokens", {{"token", "old"}, {"expired", true}}));
  EXPECT_EQ(get("/users/profile", "old").status, 401);
  Reply refreshed = send("POST", "/auth/refresh", "", "old");
  Json fresh = ok(refreshed);
  // Refreshing issues a different token, whose own validity is then tested with a real request.
  EXPECT_NE(fresh["token"], "old");
  EXPECT_GT(fresh["expires_at"].get<int64_t>(), 0);
  // The refresh period has to outlast the token itself, otherwise an expired token could never be
  // refreshed.
  EXPECT_GT(fresh["refresh_until"].get<int64_t>(), fresh["expires_at"].get<int64_t>());
  EXPECT_EQ(get("/users/profile", fresh["token"]).status, 200);

  // Expired and beyond refreshing, which must give the same 401 as a token that was never issued.
  ok(post("/__control/tokens", {{"token", "done"}, {"expired", true}, {"refreshable", false}}));
  EXPECT_EQ(send("POST", "/auth/refresh", "", "done").status, 401);
  EXPECT_EQ(send("POST", "/auth/refresh", "", "unknown").status, 401);

  // A turn-style token: three dot-separated parts whose claims name a canvas.
  std::string jwt = ok(post("/__control/tokens", {{"canvas_id", "cv-9"}}))["token"];
  ASSERT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
  // Takes the text between the two dots. For "h.c.s" the dots are at 1 and 3, giving start 2 and
  // length 3 - 1 - 1 = 1.
  std::string claims = jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1);
  // JWT parts use the URL-safe alphabet without padding, so the default Base64 settings would not
  // fit.
  auto decoded = quorvel::util::Base64Decode(claims, quorvel::util::Base64Alphabet::URL, false);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(Json::parse(decoded.value)["canvas_id"], "cv-9");
  EXPECT_EQ(get("/users/profile", jwt).status, 200);
}

TEST_F(StandInTest, SignInPages) {
  start();
  // The encoded state decodes to s<x, which contains a character with a meaning in HTML.
  Reply page = get("/auth/cli?port=45678&state=s%3Cx", "");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("fetch('http://127.0.0.1:45678/callback'"), std::string::npos);
  EXPECT_EQ(page.body.find("s<x"), std::string::npos) << "the state is escaped inside the page";
  const std::string open = "<script type=\"application/json\" id=\"quorvel-callback\">";
  size_t at = page.body.find(open);
  ASSERT_NE(at, std::string::npos);
  at += open.size();
  // Cuts out the text between the script tags. Parsing must give back the original state, so the
  // escaping has to be one that JSON understands.
  Json payload = Json::parse(page.body.substr(at, page.body.find("</script>", at) - at));
  EXPECT_EQ(payload["state"], "s<x");
  EXPECT_EQ(payload["workspace_id"], StandIn::kWorkspace);
  EXPECT_EQ(payload["user_email"], "demo@example.com");
  EXPECT_GT(payload["expires_at"].get<int64_t>(), 0);
  EXPECT_EQ(get("/users/profile", payload["token"]).status, 200) << "the page's token is a working one";
  EXPECT_EQ(get("/auth/cli?state=x", "").status, 400);
  // Port numbers end at 65535.
  EXPECT_EQ(get("/auth/cli?port=70000&state=x", "").status, 400);

  Reply remote = get("/auth/cli/remote", "");
  ASSERT_EQ(remote.status, 200);
  const std::string pre = "<pre id=\"quorvel-token\">";
  at = remote.body.find(pre);
  ASSERT_NE(at, std::string::npos);
  at += pre.size();
  // The remote page shows its data as Base64 text for copying by hand, so it is decoded before it
  // can be parsed as JSON.
  auto text = quorvel::util::Base64Decode(remote.body.substr(at, remote.body.find("</pre>", at) - at));
  ASSERT_TRUE(text.ok());
  Json token = Json::parse(text.value);
  EXPECT_EQ(token["workspace_id"], StandIn::kWorkspace);
  EXPECT_EQ(get("/users/profile", token["token"]).status, 200);
}

TEST_F(StandInTest, ScrapesItsOwnProductPages) {
  start();
  const std::string page = si_->url() + "/shop/products/trail-runner-gtx";
  Json data = ok(post("/workspaces/ws-demo/scrape", {{"url", page}, {"max_images", 12}}))["data"];
  EXPECT_EQ(data["url"], page);
  EXPECT_EQ(data["title"], "Trail Runner GTX");
  EXPECT_EQ(data["price"], "129.95");
  EXPECT_EQ(data["currency"], "USD");
  EXPECT_GT(data["description"].get<std::string>().size(), 280u);
  EXPECT_EQ(data["provider"], "standin-reader");
  EXPECT_NE(data["markdown"].get<std::string>().find("# Trail Runner GTX"), std::string::npos);
  ASSERT_EQ(data["images"].size(), 3u);
  std::string last = data["images"][2];
  // Pictures without a file extension matter because a client cannot tell their type from the
  // address.
  EXPECT_EQ(last.substr(last.rfind('/')), "/3") << "the last picture has no extension";
  for (const auto& img : data["images"]) {
    Reply r = get(img, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(CheckPng(r.body).width, 480u);
  }
  // The page has three pictures, so the limit really cuts the list.
  EXPECT_EQ(ok(post("/workspaces/ws-demo/scrape", {{"url", page}, {"max_images", 2}}))["data"]["images"].size(), 2u);
  Json pourOver =
      ok(post("/workspaces/ws-demo/scrape", {{"url", si_->url() + "/shop/products/ceramic-pour-over"}}))["data"];
  EXPECT_EQ(pourOver["price"], "34.50");
  // A price without a known currency gives an empty string, not a missing field.
  EXPECT_EQ(pourOver["currency"], "");
  EXPECT_EQ(
      ok(post("/workspaces/ws-demo/scrape", {{"url", si_->url() + "/shop/products/gift-card"}}))["data"]["images"],
      Json::array());

  EXPECT_EQ(post("/workspaces/ws-demo/scrape", {{"url", "https://example.com/product"}}).status, 400);
  EXPECT_EQ(post("/workspaces/ws-demo/scrape", {{"url", "http://example.com/product"}}).status, 400);
  EXPECT_EQ(post("/workspaces/ws-demo/scrape", {{"url", "  "}}).status, 400);
  EXPECT_EQ(post("/workspaces/ws-demo/scrape", {{"url", si_->url() + "/shop/products/none"}}).status, 502);
}

// The scrape answer is read from the page the stand-in really serves: every
// <img> of the fetched HTML, resolved, in page order, each one fetchable.
TEST_F(StandInTest, ScrapeAnswerComesFromTheServedPage) {
  start();
  struct Case {
    std::string path, title, price, currency;
    size_t images;
    size_t bareImages;  // pictures whose address has no extension
  } cases[] = {
      {"/shop/products/aurora-desk-lamp", "Aurora Desk Lamp", "89.00", "EUR", 4, 1},
      {"/shop/products/ceramic-pour-over", "Ceramic Pour-Over Set", "34.50", "", 2, 1},
      {"/shop/products/linen-tote", "Linen Tote Bag", "24.00", "GBP", 2, 2},
      {"/shop/products/gift-card", "Gift Card", "", "", 0, 0},
      {"/shop/gallery?images=3", "Poster Gallery", "", "", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply html = get(c.path, "");
    ASSERT_EQ(html.status, 200);
    std::vector<std::string> srcs;
    for (size_t at = html.body.find("<img src=\""); at != std::string::npos;
         at = html.body.find("<img src=\"", at + 1)) {
      // Ten is the length of the search text, so start is the first character of the address.
      size_t start = at + 10;
      // The page holds paths relative to the host, while the scrape answer gives absolute URLs.
      // The prefix makes the two comparable.
      srcs.push_back(si_->url() + html.body.substr(start, html.body.find('"', start) - start));
    }
    Json data = ok(post("/workspaces/ws-demo/scrape", {{"url", si_->url() + c.path}, {"max_images", 12}}))["data"];
    EXPECT_EQ(data["title"], c.title);
    EXPECT_EQ(data["price"], c.price);
    EXPECT_EQ(data["currency"], c.currency);
    // Compares whole arrays, so a missing picture, an extra one or a different order all fail.
    EXPECT_EQ(data["images"], Json(srcs));
    ASSERT_EQ(srcs.size(), c.images);
    size_t bare = 0;
    for (const auto& u : srcs) {
      std::string last = u.substr(u.rfind('/') + 1);
      // Looks at the last path segment only, because the host part of the URL contains dots as
      // well.
      if (last.find('.') == std::string::npos) bare++;
      Reply img = get(u, "");
      EXPECT_EQ(img.status, 200) << u;
      EXPECT_GT(CheckPng(img.body).width, 0u) << u;
    }
    EXPECT_EQ(bare, c.bareImages);
  }
}

// The gallery serves pictures of a chosen size without holding them, for the
// scrape download benchmark.
TEST_F(StandInTest, GalleryPicturesOfAChosenSize) {
  start();
  Json data = ok(post("/workspaces/ws-demo/scrape",
                      {{"url", si_->url() + "/shop/gallery?images=12&bytes=3000000"}, {"max_images", 12}}))["data"];
  ASSERT_EQ(data["images"].size(), 12u);
  // The last of the twelve, since indexes start at 0.
  Reply img = get(data["images"][11].get<std::string>(), "");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body.size(), 3000000u);
  // Picture numbers start at 1, and a name that is not a number is refused in the same way.
  EXPECT_EQ(get("/shop/gallery/images/0.png", "").status, 404);
  EXPECT_EQ(get("/shop/gallery/images/x", "").status, 404);
}

TEST_F(StandInTest, CatalogueAndLargeSyntheticAssets) {
  start();
  Json models = ok(get("/multimedia/models"))["data"];
  int defaultImage = 0, defaultVideo = 0;
  for (const auto& m : models) {
    // Most entries may leave is_default out, which counts as false.
    if (!m.value("is_default", false)) continue;
    // Searches the capability list as text, so one video capability is enough to count the model
    // as a video model.
    std::string caps = m["capabilities"].dump();
    (caps.find("video") != std::string::npos ? defaultVideo : defaultImage)++;
  }
  // Exactly one default of each kind, so that a client choosing by default has no ambiguity.
  EXPECT_EQ(defaultImage, 1);
  EXPECT_EQ(defaultVideo, 1);
  Json one = ok(get("/multimedia/models/veo-3.1-fast-generate-preview"))["data"];
  EXPECT_EQ(one["parameters"]["duration_seconds"]["enum"], Json::array({4, 6, 8}));
  EXPECT_EQ(one["parameters"]["dimension"]["alias"]["16:9"], "1920x1080");
  EXPECT_EQ(get("/multimedia/models/qwen-image-layered").status, 200);
  EXPECT_EQ(get("/multimedia/models/nope").status, 404);
  // Tests can change the catalogue.
  ok(post("/__control/models", {{"model_key", "custom"}, {"capabilities", Json::array({"text_to_image"})}}));
  EXPECT_EQ(ok(get("/multimedia/models/custom"))["data"]["model_key"], "custom");
  EXPECT_EQ(send("DELETE", "/__control/models/custom").status, 200);
  EXPECT_EQ(get("/multimedia/models/custom").status, 404);

  // A synthetic asset is streamed at the announced length, with ranges.
  ok(post("/__control/next-jobs", {{"asset_bytes", 3000000}}));
  std::string id = generate("gemini-3.1-flash-image-preview", {{"prompt", "big"}});
  Json asset = job(id)["assets"][0];
  EXPECT_EQ(asset["size_bytes"], 3000000);
  Reply whole = get(asset["asset_url"], "");
  EXPECT_EQ(whole.body.size(), 3000000u);
  httplib::Client c("127.0.0.1", si_->port());
  std::string url = asset["asset_url"];
  // Needs its own client because send() cannot add a Range header. Both ends of an HTTP range are
  // included, so 1000-1999 is 1000 bytes, the same slice that substr(1000, 1000) takes from the
  // whole file.
  auto part = c.Get(url.substr(si_->url().size()), httplib::Headers{{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole.body.substr(1000, 1000));
}

}  // namespace
