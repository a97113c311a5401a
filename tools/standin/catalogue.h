// The model catalogue the stand-in publishes, and how it reads a model record
// to decide what a generation request with that model produces.
#pragma once

#include <string>

#include "text.h"

namespace standin {

// The built-in catalogue in the service's order (an array of model records).
Json BuiltInCatalogue();

enum class ModelKind { Image, Upscale, Layers, Video, LipSync };

// Derived from the record's capabilities.
ModelKind KindOf(const Json& model);
// "video" for video kinds, else "image" (the job type of the job list).
std::string JobTypeOf(ModelKind kind);
// Whether the model accepts reference pictures: the stated flag, else a
// reference capability, else a reference parameter.
bool AcceptsReferences(const Json& model);
// Micro-credits per unit and the unit ("image", "second") from `pricing`.
int64_t UnitCost(const Json& model);
bool PricedPerSecond(const Json& model);
// The capability a request with this input exercises ("image_mix" with
// references, "image_to_video" with a first frame, ...).
std::string CapabilityFor(const Json& model, const Json& input);

}  // namespace standin
