// The output manifest: one JSON line per downloaded job asset, read by the
// agent runtime (QUORVEL_OUTPUT_MANIFEST, default
// "/tmp/quorvel-output-manifest.jsonl").
#pragma once

#include <string>

#include "commands/factory.h"

namespace quorvel::commands {

// The manifest's path: the variable, trimmed, else the default.
std::string manifestPath(const Factory& f);

// Appends {job_id, file, real_path, created_at}. Best effort: any failure
// leaves the manifest as it was and the download stands.
void recordDownloadedJobAsset(const Factory& f, const std::string& jobID, const std::string& path);

}  // namespace quorvel::commands
