// The login callback server's request parser on any bytes, fed as the
// server feeds it: in pieces cut at arbitrary points, each request taken off
// the front once complete. Input: the head limit (8 + the first byte), the
// body limit (the second byte), a seed for the cut points (the next two),
// then the bytes a client sends.
// Checks: the pieces give the same requests and the same final refusal as
// the whole input at once; every proper prefix of a complete request needs
// more; a complete request keeps to both limits and its body is the bytes
// after its head; nothing refused is ever taken as a request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/loopback.h"

using quorvel::auth::ParseRequest;
using quorvel::auth::ParsedRequest;
using quorvel::auth::ParseStatus;

namespace {

struct Taken {
  std::vector<std::string> requests;  // method, path and body of each
  ParseStatus last = ParseStatus::NeedMore;
};

std::string describe(const ParsedRequest& p) { return p.request.method + " " + p.request.path + " " + p.request.body; }

void check(const ParsedRequest& p, std::string_view buf, std::size_t maxHeader, std::size_t maxBody) {
  if (p.status != ParseStatus::Complete) return;
  if (p.headLength < 4 || p.headLength - 4 > maxHeader || p.bodyLength > maxBody) __builtin_trap();
  if (p.headLength + p.bodyLength > buf.size()) __builtin_trap();
  if (buf.substr(p.headLength - 4, 4) != "\r\n\r\n") __builtin_trap();
  if (p.request.body != buf.substr(p.headLength, p.bodyLength)) __builtin_trap();
  if (p.request.method.empty() || p.request.path.empty() || p.request.path[0] != '/') __builtin_trap();
  for (const auto& [name, value] : p.request.headers) {
    if (name.empty() || value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  // Every proper prefix of the request needs more bytes.
  for (std::size_t cut = 0; cut < p.headLength + p.bodyLength; cut++) {
    if (ParseRequest(buf.substr(0, cut), maxHeader, maxBody).status != ParseStatus::NeedMore) __builtin_trap();
  }
}

// Takes every complete request off the front of buf; the status it stops at.
ParseStatus takeAll(std::string& buf, std::size_t maxHeader, std::size_t maxBody, Taken& out) {
  while (true) {
    ParsedRequest p = ParseRequest(buf, maxHeader, maxBody);
    check(p, buf, maxHeader, maxBody);
    if (p.status != ParseStatus::Complete) return p.status;
    out.requests.push_back(describe(p));
    buf.erase(0, p.headLength + p.bodyLength);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::size_t maxHeader = 8 + static_cast<std::size_t>(data[0]);
  const std::size_t maxBody = data[1];
  uint32_t seed = (static_cast<uint32_t>(data[2]) << 8) | data[3];
  const std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);

  Taken whole;
  std::string all = input;
  whole.last = takeAll(all, maxHeader, maxBody, whole);

  Taken pieces;
  std::string buf;
  std::size_t at = 0;
  while (at < input.size() && pieces.last != ParseStatus::BadRequest && pieces.last != ParseStatus::TooLarge) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 64;
    if (n > input.size() - at) n = input.size() - at;
    buf.append(input, at, n);
    at += n;
    pieces.last = takeAll(buf, maxHeader, maxBody, pieces);
  }
  if (input.empty()) pieces.last = takeAll(buf, maxHeader, maxBody, pieces);

  if (pieces.requests != whole.requests || pieces.last != whole.last) __builtin_trap();
  return 0;
}
