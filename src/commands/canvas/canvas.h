// The `canvas` command group: inspect and download (read the canvas), update,
// delete and arrange (edit its objects through the versioned write), one file
// each, with the pieces they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "cli/command.h"
#include "commands/factory.h"
#include "util/error.h"

namespace quorvel::commands {

// --canvas and --workspace, which every subcommand has.
struct canvasTargetFlags {
  std::string canvas;
  std::string workspace;
};

struct canvasInspectOptions {
  Factory* f = nullptr;
  canvasTargetFlags target;
  std::vector<std::string> args;  // at most one canvas ID
};

struct canvasDownloadOptions {
  Factory* f = nullptr;
  canvasTargetFlags target;
  std::string objectID;
  std::string out;
};

struct canvasUpdateOptions {
  Factory* f = nullptr;
  canvasTargetFlags target;
  std::string objectID;
  double x = 0, y = 0, width = 0, height = 0, rotation = 0;
  bool xSet = false, ySet = false, widthSet = false, heightSet = false, rotationSet = false;
  std::string name, text;
  bool nameSet = false, textSet = false;
  std::vector<std::string> set;
  std::string json;
};

struct canvasDeleteOptions {
  Factory* f = nullptr;
  canvasTargetFlags target;
  std::vector<std::string> objectIDs;
};

struct canvasArrangeOptions {
  Factory* f = nullptr;
  canvasTargetFlags target;
  std::string objectID;
  std::string to;
};

// The `canvas` group with its subcommands.
std::unique_ptr<cli::Command> canvasCmd(Factory& f);
std::unique_ptr<cli::Command> canvasInspectCmd(Factory& f, RunFunc<canvasInspectOptions> runF = nullptr);
std::unique_ptr<cli::Command> canvasDownloadCmd(Factory& f, RunFunc<canvasDownloadOptions> runF = nullptr);
std::unique_ptr<cli::Command> canvasUpdateCmd(Factory& f, RunFunc<canvasUpdateOptions> runF = nullptr);
std::unique_ptr<cli::Command> canvasDeleteCmd(Factory& f, RunFunc<canvasDeleteOptions> runF = nullptr);
std::unique_ptr<cli::Command> canvasArrangeCmd(Factory& f, RunFunc<canvasArrangeOptions> runF = nullptr);

void canvasInspectRun(canvasInspectOptions& o);
void canvasDownloadRun(canvasDownloadOptions& o);
void canvasUpdateRun(canvasUpdateOptions& o);
void canvasDeleteRun(canvasDeleteOptions& o);
void canvasArrangeRun(canvasArrangeOptions& o);

// ---- Shared by the subcommands ----

// Binds --canvas and --workspace.
void bindCanvasTargetFlags(cli::Command& c, canvasTargetFlags& target);

// What every handler resolves before its first request, in this order: the
// canvas (VALIDATION_ERROR with the resolution's text), the workspace
// (AUTH_FAILED), the client.
struct canvasTarget {
  std::string canvasID;
  std::string workspaceID;
  api::Client client;
};
canvasTarget resolveCanvasTargetOrFail(const Factory& f, const canvasTargetFlags& flags,
                                       const std::vector<std::string>& args);

// A failed edit: NOT_FOUND with its text when that says "not found" (and the
// connection itself did not fail), otherwise INTERNAL.
[[noreturn]] void emitCanvasEditError(const Error& err);

}  // namespace quorvel::commands
