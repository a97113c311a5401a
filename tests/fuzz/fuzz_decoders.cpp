// The decoders of service answers (job status, job list, catalogue list and
// record, canvas record and inspection, scrape, attachment slots and
// deliveries) on any JSON: they return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "canvas/inspect.h"
#include "canvas/record.h"
#include "catalog/catalog.h"
#include "generation/job.h"
#include "generation/scrape.h"
#include "turn/attach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  (void)quorvel::generation::ParseJobStatusAnswer("job-1", value);
  (void)quorvel::generation::ParseJobListAnswer(value);
  quorvel::catalog::modelsAPIResponse list;
  (void)quorvel::catalog::decodeModelsResponse(value, list);
  quorvel::catalog::modelAPIResponse one;
  (void)quorvel::catalog::decodeModelResponse(value, one);
  (void)quorvel::canvas::decodeCanvasAPIResponse(value);
  (void)quorvel::canvas::inspectCanvasAnswer(text);
  (void)quorvel::generation::decodeScrapeResponse(value);
  (void)quorvel::turn::decodeAttachSlots(value);
  (void)quorvel::turn::decodeAttachDeliveries(value);
  return 0;
}
