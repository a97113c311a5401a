// The generation request: its body with the pictures encoded in place, the
// call that sends it, and the service's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::api {
class Client;
class Transport;
struct Context;
}  // namespace quorvel::api

namespace quorvel::generation {

// The members of the service's answer to a generation request that the
// commands read (status, capability and model are decoded but unused).
struct generateResponse {
  std::string job_id;
  std::string status;
  std::string capability;
  std::string model;
  int64_t estimated_cost_micro_credits = 0;
};

// Lenient about keys, strict about types (a member of the wrong JSON type is
// an error).
Result<generateResponse> decodeGenerateResponse(const nlohmann::json& answer);

// The seed to send: flagSeed when it is 1 or more, else a fresh random one
// in [0, 2147483647).
int64_t chooseSeed(int64_t flagSeed);

// A generation request body ({"model", "input"} as compact JSON) whose
// pictures are encoded straight into the body text.
//
// A picture's data URL is tens of megabytes for a large picture. Building it
// as a string, storing it in the input and encoding the input would hold it
// twice (three times with the raw bytes); here each picture is appended to
// the final body text where its placeholder stands, so it exists once.
//
//   generateRequestBody body;
//   input["image"] = body.addPicture(loadFile(path), "failed to load image: ", sizeOf(path));
//   ...                                       // the rest of the input
//   Result<std::string> text = body.Encode(model, input);  // loads the pictures
//
// Pictures are loaded by Encode in the order they were added (callers add
// them in the order their keys sort, which is their order in the body). A
// picture whose placeholder is no longer in the input (a key replaced by
// --set) is still loaded, so its errors are reported, and then dropped.
inline constexpr const char* kPictureLoadKind = "picture_load";

class generateRequestBody {
 public:
  // Appends a picture's data URL to the end of `out`.
  using Loader = std::function<Error(std::string& out)>;

  generateRequestBody();

  // Registers a picture and returns the placeholder to put into the input.
  // failurePrefix is put before the loader's error text ("failed to load
  // image: "); sizeHint is the size of the data URL when known (0 otherwise),
  // to reserve the body once.
  std::string addPicture(Loader load, std::string failurePrefix, size_t sizeHint);
  // A picture that is loaded (after every added one) but not sent.
  void addDiscarded(Loader load, std::string failurePrefix);

  // The body text. The first picture that fails to load gives the error
  // failurePrefix + its text, of kind kPictureLoadKind; an input that cannot
  // be encoded gives "failed to encode request: " and the encoder's text.
  Result<std::string> Encode(const std::string& model, const nlohmann::json& input);

 private:
  struct picture {
    Loader load;
    std::string failurePrefix;
    size_t sizeHint = 0;
    std::string placeholder;  // empty: discarded
  };
  std::string nonce_;
  std::vector<picture> pictures_;
};

// Loaders of the pictures a request carries: a local file, or a picture
// fetched from an address (60-second limit).
generateRequestBody::Loader FilePicture(const std::string& path);
// The transport must outlive the loader.
generateRequestBody::Loader URLPicture(const api::Context& ctx, const api::Transport& transport,
                                       const std::string& url);

// Sends a generation request body (POST "/workspaces/%s/multimedia/generate")
// and decodes the answer. Errors of the client are returned unchanged.
Result<generateResponse> postGenerateRequest(const api::Context& ctx, const api::Client& client,
                                             const std::string& workspaceID, const std::string& body);

// Size of the data URL of a local file (0 when the file cannot be examined:
// the loader then reports why).
size_t dataURLSizeHint(const std::string& path);

}  // namespace quorvel::generation
