/*
 * Assembles generation requests with large pictures spliced into the JSON text, sends them and
 * decodes the answer. addPicture hands out a placeholder that the caller stores in the input;
 * Encode writes the JSON with the placeholders in it, then copies that text piece by piece and
 * lets each loader append its data URL where its placeholder stood. Pictures must therefore be
 * registered in the order their placeholders appear in the encoded text. postGenerateRequest takes
 * the finished body as it is.
 */
#include "generation/request.h"

#include <sys/stat.h>

#include <exception>
#include <string_view>

#include "api/client.h"
#include "api/constants.h"
#include "util/jsonread.h"
#include "generation/pictures.h"
#include "output/json.h"
#include "util/random.h"

namespace quorvel::generation {

namespace {

// Characters that the JSON writer copies into a string literal unchanged.
bool verbatimInJSON(std::string_view s) {
  // The test is strict on purpose of being cheap: a false result merely sends the header through
  // the JSON writer, while a wrong true would put an unescaped character into the body.
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// A data URL was appended to body at `start`. Its base64 text needs no
// escaping; the part before it ("data:<type>;base64,") may, when the type
// came from a server's Content-Type header.
void escapeDataURLHeader(std::string& body, size_t start) {
  // Searching from `start` keeps the markers of pictures already in the body from matching. Only
  // the short header is scanned and the long base64 text is left alone.
  constexpr std::string_view kMarker = ";base64,";
  size_t mark = body.find(kMarker, start);
  size_t end = mark == std::string::npos ? body.size() : mark + kMarker.size();
  std::string_view header(body.data() + start, end - start);
  if (verbatimInJSON(header)) return;
  std::string literal;
  output::AppendJSONString(literal, header);
  // The literal comes with its own quotes, which are left out because the body already has the
  // opening one and the closing one follows later. A quote character in the type becomes \" and
  // makes the header one byte longer.
  body.replace(start, end - start, literal, 1, literal.size() - 2);
}

}  // namespace

Result<generateResponse> decodeGenerateResponse(const nlohmann::json& answer) {
  constexpr const char* kWhere = "generateResponse";
  generateResponse r;
  if (Error e = jsonread::Object(answer, kWhere)) return e;
  if (Error e = jsonread::String(answer, "job_id", r.job_id, kWhere)) return e;
  if (Error e = jsonread::String(answer, "status", r.status, kWhere)) return e;
  if (Error e = jsonread::String(answer, "capability", r.capability, kWhere)) return e;
  if (Error e = jsonread::String(answer, "model", r.model, kWhere)) return e;
  if (Error e = jsonread::Int(answer, "estimated_cost_micro_credits", r.estimated_cost_micro_credits, kWhere)) {
    return e;
  }
  return r;
}

int64_t chooseSeed(int64_t flagSeed) { return flagSeed >= 1 ? flagSeed : util::RandomSeed(); }

generateRequestBody::generateRequestBody() {
  // Placeholders carry a per-run random part, so no text a user types can
  // be taken for one.
  static constexpr char kHex[] = "0123456789abcdef";
  nonce_ = "qv-picture-";
  // The characters used are ones JSON leaves unescaped, so Encode can find the placeholder in the
  // text exactly as it was handed out.
  for (int i = 0; i < 24; i++) nonce_.push_back(kHex[util::RandomBelow(16)]);
}

std::string generateRequestBody::addPicture(Loader load, std::string failurePrefix, size_t sizeHint) {
  std::string placeholder = nonce_ + "-" + std::to_string(pictures_.size());
  pictures_.push_back({std::move(load), std::move(failurePrefix), sizeHint, placeholder});
  return placeholder;
}

void generateRequestBody::addDiscarded(Loader load, std::string failurePrefix) {
  pictures_.push_back({std::move(load), std::move(failurePrefix), 0, ""});
}

Result<std::string> generateRequestBody::Encode(const std::string& model, const nlohmann::json& input) {
  output::Json request = output::Json::object();
  request["model"] = model;
  request["input"] = output::FromGeneric(input);
  std::string text;
  try {
    text = output::EncodeJSON(request, false);
  } catch (const std::exception& e) {
    return Error(std::string("failed to encode request: ") + e.what());
  }

  size_t total = text.size();
  for (const auto& p : pictures_) total += p.sizeHint;
  std::string body;
  body.reserve(total);

  size_t cursor = 0;  // text before it is in the body
  for (auto& p : pictures_) {
    size_t at = std::string::npos;
    // The surrounding quotes are part of the search, so the placeholder ending in "-1" does not
    // match the one ending in "-10".
    if (!p.placeholder.empty()) at = text.find('"' + p.placeholder + '"');
    if (at == std::string::npos) {
      // Loads into a throwaway string so that a bad picture still fails the request; the cursor
      // stays where it is.
      std::string scratch;
      if (Error e = p.load(scratch)) return Error(p.failurePrefix + e.text(), kPictureLoadKind);
      continue;
    }
    // The body is written from left to right, so a placeholder before the cursor lies in text
    // already copied and can no longer be replaced.
    if (at < cursor) return Error("pictures were added out of their order in the request");
    // Copies up to and including the opening quote. For the text {"a":"P"} with placeholder P,
    // `at` is 5, six characters are copied, and the cursor becomes 7, the closing quote, which
    // goes out with the next piece of text.
    body.append(text, cursor, at + 1 - cursor);
    size_t start = body.size();
    if (Error e = p.load(body)) return Error(p.failurePrefix + e.text(), kPictureLoadKind);
    escapeDataURLHeader(body, start);
    cursor = at + 1 + p.placeholder.size();
  }
  body.append(text, cursor);
  return body;
}

generateRequestBody::Loader FilePicture(const std::string& path) {
  return [path](std::string& out) { return AppendImageAsDataURL(path, out); };
}

generateRequestBody::Loader URLPicture(const api::Context& ctx, const api::Transport& transport,
                                       const std::string& url) {
  // The context and address are copied into the loader because it runs later, inside Encode; the
  // transport is held by pointer only.
  return [ctx, transport = &transport, url](std::string& out) {
    return AppendImageURLAsDataURL(ctx, *transport, url, out);
  };
}

Result<generateResponse> postGenerateRequest(const api::Context& ctx, const api::Client& client,
                                             const std::string& workspaceID, const std::string& body) {
  nlohmann::json answer;
  if (Error e = client.PostEncoded(ctx, api::GeneratePath(workspaceID), body, &answer)) return e;
  return decodeGenerateResponse(answer);
}

size_t dataURLSizeHint(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // "data:" + the longest type of the extension table + ";base64," + the text.
  constexpr size_t kHeader = 5 + 24 + 8;
  // The header is counted at its longest, so shorter types get a slightly high hint: a 10-byte PNG
  // gives 37 + 16 = 53 for a data URL of 38 characters.
  return kHeader + Base64Len(static_cast<size_t>(st.st_size));
}

}  // namespace quorvel::generation
