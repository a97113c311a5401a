// The decoders of service answers (job status, job list, catalogue list and
// record, canvas record and inspection, scrape, attachment slots and
// deliveries) on any JSON: they return a value or an error, never crash.
//
// The catalogue also gets the input nested at depth: the first two bytes
// choose how many levels (up to twice the catalogue's limit) of arrays wrap
// the rest inside a model's parameters, and the wrapped answer goes through
// both decoders and through the model cache file (written, read back,
// decoded and encoded for the cache again, as a run does). An answer deeper
// than the limit must be refused; one within it must decode and encode.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "canvas/inspect.h"
#include "canvas/record.h"
#include "catalog/catalog.h"
#include "catalog/parameters.h"
#include "config/paths.h"
#include "generation/job.h"
#include "scrape/scrape.h"
#include "output/json.h"
#include "turn/attach.h"
#include "util/env.h"
#include "util/jsonread.h"

namespace catalog = quorvel::catalog;

namespace {

// A cache directory of the fuzzer's own for the whole run.
const quorvel::config::Paths& cachePaths() {
  static const quorvel::config::Paths paths = [] {
    char dir[] = "/tmp/fuzz-decoders-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    return quorvel::config::Paths(quorvel::env::Vars{{"HOME", dir}, {"XDG_CACHE_HOME", dir}});
  }();
  return paths;
}

// The record as the cache file's text; a number JSON cannot hold (an
// overflowing exponent read as infinity) may refuse, too deep never may.
void encodeForCache(const quorvel::output::Json& record) {
  try {
    (void)quorvel::output::EncodeJSON(record, false);
  } catch (const quorvel::output::EncodeError& e) {
    if (std::string(e.what()).find("nested too deeply") != std::string::npos) __builtin_trap();
  }
}

// Decodes the answer as both catalogue answers; what decodes must encode
// for the cache, and an answer past the nesting limit never decodes.
void catalogue(const nlohmann::json& answer) {
  const bool tooDeep = quorvel::jsonread::ValueNestedDeeperThan(answer, catalog::kMaxCatalogueDepth);
  catalog::modelsAPIResponse list;
  if (!catalog::decodeModelsResponse(answer, list)) {
    if (tooDeep) __builtin_trap();
    encodeForCache(catalog::encodeModelsResponse(list));
    for (const auto& m : list.data) {
      (void)catalog::modelSupportsImageReferences(m);
      if (m.parameters.is_object()) {
        for (auto it = m.parameters.begin(); it != m.parameters.end(); ++it) {
          const auto parameter = catalog::readParameter(it.key(), it.value());
          (void)catalog::mapParameterToFlag(catalog::runnerOf(m), parameter).ToJSON();
        }
      }
    }
  }
  catalog::modelAPIResponse one;
  if (!catalog::decodeModelResponse(answer, one)) {
    if (tooDeep) __builtin_trap();
    encodeForCache(catalog::encodeModelResponse(one));
  }
}

// The bytes as the model cache file: read back and decoded as a run reads it.
void modelCache(const std::string& bytes) {
  const auto& paths = cachePaths();
  catalog::writeModelCache(paths, "http://fuzz", "/multimedia/models", bytes);
  auto cached = catalog::readModelCache(paths, "http://fuzz", "/multimedia/models", std::chrono::system_clock::now());
  if (!cached || *cached != bytes) __builtin_trap();
  auto value = nlohmann::json::parse(*cached, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) catalogue(value);
}

// The catalogue's walks of a record within the limit recurse once per level,
// as the client's do; the sanitizer's frames are many times the size of a
// release build's, so the input runs on a thread whose stack holds 9,900
// levels of them (the client's own main thread does with its 8 MiB).
struct Input {
  const uint8_t* data;
  size_t size;
};
void fuzzOne(const uint8_t* data, size_t size);

void* fuzzOnThread(void* arg) {
  const auto* in = static_cast<const Input*>(arg);
  fuzzOne(in->data, in->size);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  pthread_attr_t attr;
  pthread_t thread;
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, size_t{512} << 20) != 0 ||
      ::pthread_create(&thread, &attr, fuzzOnThread, &in) != 0 || ::pthread_join(thread, nullptr) != 0) {
    __builtin_trap();
  }
  ::pthread_attr_destroy(&attr);
  return 0;
}

namespace {

void fuzzOne(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    (void)quorvel::generation::ParseJobStatusAnswer("job-1", value);
    (void)quorvel::generation::ParseJobListAnswer(value);
    catalogue(value);
    (void)quorvel::canvas::decodeCanvasAPIResponse(value);
    (void)quorvel::canvas::inspectCanvasAnswer(text);
    (void)quorvel::scrape::decodeScrapeResponse(value);
    (void)quorvel::turn::decodeAttachSlots(value);
    (void)quorvel::turn::decodeAttachDeliveries(value);
  }

  if (size < 2) return;
  const int levels = ((data[0] << 8) | data[1]) % (2 * catalog::kMaxCatalogueDepth + 1);
  const std::string rest = text.substr(2);
  const std::string wrapped = R"({"data":[{"model_key":"m","parameters":{"p":)" + std::string(levels, '[') + rest +
                              std::string(levels, ']') + "}}]}";
  modelCache(wrapped);
  // The record answer holds the same model at one level less.
  const std::string record = R"({"data":{"model_key":"m","parameters":{"p":)" + std::string(levels, '[') + rest +
                             std::string(levels, ']') + "}}}";
  auto one = nlohmann::json::parse(record, nullptr, /*allow_exceptions=*/false);
  if (!one.is_discarded()) catalogue(one);
}

}  // namespace
