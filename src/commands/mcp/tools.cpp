#include "commands/mcp/tools.h"

#include <cmath>
#include <limits>

#include "util/duration.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands::mcp {

namespace {

// The commands that are tools, in the order tools/list gives them. Commands
// that need a person at the terminal or change the installation (login, env,
// completion, skill, init, doctor) are not, nor is the server itself.
struct ToolCommand {
  const char* path;
  bool readOnly;
  bool destructive;
  bool longRunning;
  // A positional argument the tool requires although the command line may
  // leave it out (`image` without a prompt prints its help, which no tool
  // call wants).
  const char* alsoRequired = nullptr;
};
constexpr ToolCommand kToolCommands[] = {
    {"image", false, false, false, "prompt"},
    {"video", false, false, false},
    {"image models", true, false, false},
    {"video models", true, false, false},
    {"job status", true, false, false},
    {"job wait", false, true, true},
    {"job wait-many", false, true, true},
    {"job download", false, true, true},
    {"job list", true, false, false},
    {"models list", true, false, false},
    {"models info", true, false, false},
    {"models params", true, false, false},
    {"history list", true, false, false},
    {"history get", true, false, false},
    {"history pending", false, false, false},
    {"canvas inspect", true, false, false},
    {"canvas download", false, true, true},
    {"canvas update", false, true, false},
    {"canvas delete", false, true, false},
    {"canvas arrange", false, false, false},
    {"scrape", false, true, true},
    {"layers", false, true, true},
};

// The words of a text separated by single spaces ("job wait-many").
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : util::Split(text, " ")) {
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

std::string toolName(const std::vector<std::string>& path) {
  std::string name = util::Join(path, "_");
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// The positional arguments of a command from its use line
// ("wait-many <job-id>...", "delete <object-id> [object-id...]") and its
// argument rule: the first n of Exactly(n) or AtLeast(n) are required even
// when the use line writes them in brackets.
std::vector<Tool::Positional> positionalsOf(const cli::Command& cmd) {
  std::vector<Tool::Positional> out;
  const std::vector<std::string> use = words(cmd.use);
  for (size_t i = 1; i < use.size(); i++) {
    std::string w = use[i];
    const bool optional = w.front() == '[';
    if (w.front() != '<' && !optional) continue;
    bool variadic = false;
    if (util::HasSuffix(w, "...")) {
      variadic = true;
      w.resize(w.size() - 3);
    }
    if (w.size() < 2) continue;
    const char close = w.back();
    std::string name = w.substr(1, w.size() - 2);
    if (util::HasSuffix(name, "...")) {
      variadic = true;
      name.resize(name.size() - 3);
    }
    if ((close != '>' && close != ']') || name.empty()) continue;
    // "<object-id> [object-id...]": one argument, one or more values.
    if (!out.empty() && out.back().name == name) {
      out.back().variadic = out.back().variadic || variadic;
      continue;
    }
    out.push_back({name, !optional, variadic});
  }
  int required = 0;
  if (cmd.args.rule == cli::ArgRule::Exactly || cmd.args.rule == cli::ArgRule::AtLeast) required = cmd.args.n;
  for (int i = 0; i < required && i < static_cast<int>(out.size()); i++) out[static_cast<size_t>(i)].required = true;
  return out;
}

output::Json typeSchema(cli::FlagType type) {
  output::Json s = output::Json::object();
  switch (type) {
    case cli::FlagType::String:
      s["type"] = "string";
      break;
    case cli::FlagType::StringArray:
      s["type"] = "array";
      s["items"] = {{"type", "string"}};
      break;
    case cli::FlagType::Int:
      s["type"] = "integer";
      break;
    case cli::FlagType::Double:
      s["type"] = "number";
      break;
    case cli::FlagType::Bool:
      s["type"] = "boolean";
      break;
    case cli::FlagType::Duration:
      s["type"] = "string";
      s["pattern"] = kDurationPattern;
      break;
  }
  return s;
}

// The flag's default as a JSON value; null when it is the type's zero value
// (nothing worth saying).
output::Json defaultOf(const cli::Flag& f) {
  const cli::FlagValue& d = f.Default();
  switch (f.type) {
    case cli::FlagType::String: {
      const auto& s = std::get<std::string>(d);
      return s.empty() ? output::Json() : output::Json(s);
    }
    case cli::FlagType::StringArray: {
      const auto& list = std::get<std::vector<std::string>>(d);
      return list.empty() ? output::Json() : output::Json(list);
    }
    case cli::FlagType::Int: {
      int64_t n = std::get<int64_t>(d);
      return n == 0 ? output::Json() : output::Json(n);
    }
    case cli::FlagType::Double: {
      double x = std::get<double>(d);
      return x == 0 ? output::Json() : output::Json(x);
    }
    case cli::FlagType::Bool:
      return std::get<bool>(d) ? output::Json(true) : output::Json();
    case cli::FlagType::Duration: {
      auto t = std::get<std::chrono::nanoseconds>(d);
      return t.count() == 0 ? output::Json() : output::Json(util::FormatDuration(t));
    }
  }
  return output::Json();
}

Tool buildTool(const cli::Command& cmd, const ToolCommand& entry, std::vector<std::string> path) {
  Tool t;
  t.name = toolName(path);
  t.path = std::move(path);
  t.readOnly = entry.readOnly;
  t.destructive = entry.destructive;
  t.longRunning = entry.longRunning;
  t.generation = t.path.size() == 1 && (t.path[0] == "image" || t.path[0] == "video");
  t.positionals = positionalsOf(cmd);
  for (auto& p : t.positionals) {
    if (entry.alsoRequired != nullptr && p.name == entry.alsoRequired) p.required = true;
  }

  output::Json properties = output::Json::object();
  output::Json required = output::Json::array();
  for (const auto& p : t.positionals) {
    output::Json s = output::Json::object();
    if (p.variadic) {
      s["type"] = "array";
      s["items"] = {{"type", "string"}};
      if (p.required) s["minItems"] = 1;
    } else {
      s["type"] = "string";
    }
    s["description"] = "The command's " + util::Quote(p.name) + " argument";
    properties[p.name] = std::move(s);
    if (p.required) required.push_back(p.name);
  }
  for (const auto& flag : cmd.Flags()) {
    if (flag->hidden || properties.contains(flag->name)) continue;
    Tool::Option opt{flag->name, flag->type, {}};
    output::Json s = typeSchema(flag->type);
    s["description"] = flag->usage;
    if (!flag->choices.empty()) {
      output::Json values = output::Json::array();
      for (const auto& c : flag->choices) {
        values.push_back(c.value);
        opt.choices.push_back(c.value);
      }
      s["enum"] = std::move(values);
    }
    if (output::Json d = defaultOf(*flag); !d.is_null()) s["default"] = std::move(d);
    properties[flag->name] = std::move(s);
    if (flag->required) {
      required.push_back(flag->name);
      t.requiredOptions.push_back(flag->name);
    }
    t.options.push_back(std::move(opt));
  }

  if (t.longRunning) {
    output::Json s = typeSchema(cli::FlagType::Duration);
    s["description"] =
        "Answer after at most this long even if the work goes on (default: the server's --answer-within, 45s); "
        "the result then has done: false, the status so far and, in next, the same call to go on waiting; "
        "0 waits to the end";
    properties[kAnswerWithinArg] = std::move(s);
  }
  if (t.generation) {
    properties[kWaitArg] = {{"type", "boolean"},
                            {"description", "Wait in this call until the job has finished and return its final status"}};
    properties[kDownloadArg] = {
        {"type", "boolean"},
        {"description", "Wait until the job has finished, then save its first file (to output when given) and return "
                        "it as a resource link"}};
  }

  output::Json schema = output::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;

  output::Json annotations = output::Json::object();
  annotations["readOnlyHint"] = t.readOnly;
  if (!t.readOnly) annotations["destructiveHint"] = t.destructive;

  output::Json def = output::Json::object();
  def["name"] = t.name;
  def["title"] = "quorvel " + util::Join(t.path, " ");
  def["description"] = cmd.shortHelp;
  def["inputSchema"] = std::move(schema);
  def["annotations"] = std::move(annotations);
  t.definition = std::move(def);
  return t;
}

Error argumentError(const std::string& name, const std::string& what) {
  return Error("argument " + util::Quote(name) + " " + what);
}

Result<std::string> stringValue(const std::string& name, const nlohmann::json& v) {
  if (!v.is_string()) return argumentError(name, "must be a string");
  return v.get<std::string>();
}

// The text of one flag value, checked against the flag's type.
Result<std::string> flagText(const Tool::Option& opt, const nlohmann::json& v) {
  switch (opt.type) {
    case cli::FlagType::String:
    case cli::FlagType::StringArray: {
      auto s = stringValue(opt.name, v);
      if (!s.ok()) return s;
      if (!opt.choices.empty()) {
        bool found = false;
        for (const auto& c : opt.choices) found = found || c == s.value;
        if (!found) return argumentError(opt.name, "must be one of: " + util::Join(opt.choices, ", "));
      }
      return s;
    }
    case cli::FlagType::Int: {
      if (v.is_number_integer()) return v.dump();
      if (v.is_number_float()) {
        const double d = v.get<double>();
        // 2^63 is the first double past int64's range.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return std::to_string(static_cast<int64_t>(d));
        }
      }
      return argumentError(opt.name, "must be an integer");
    }
    case cli::FlagType::Double:
      if (!v.is_number()) return argumentError(opt.name, "must be a number");
      if (v.is_number_float()) return output::FormatJSONNumber(v.get<double>());
      return v.dump();
    case cli::FlagType::Bool:
      if (!v.is_boolean()) return argumentError(opt.name, "must be a boolean");
      return std::string(v.get<bool>() ? "true" : "false");
    case cli::FlagType::Duration: {
      auto s = stringValue(opt.name, v);
      if (!s.ok()) return s;
      if (!util::ParseDuration(s.value).ok()) {
        return argumentError(opt.name, "must be a duration such as \"30s\" or \"5m\", not " + util::Quote(s.value));
      }
      return s;
    }
  }
  return argumentError(opt.name, "has an unknown type");
}

}  // namespace

std::vector<Tool> BuildTools(const cli::Command& root) {
  std::vector<Tool> tools;
  for (const auto& entry : kToolCommands) {
    std::vector<std::string> path = words(entry.path);
    const cli::Command* cmd = &root;
    for (const auto& word : path) {
      cmd = cmd ? cmd->Find(word) : nullptr;
    }
    if (cmd == nullptr || cmd->run == nullptr) continue;
    tools.push_back(buildTool(*cmd, entry, std::move(path)));
  }
  return tools;
}

Result<std::vector<std::string>> CommandLine(const Tool& tool, const nlohmann::json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) return Error("arguments must be an object");
  const nlohmann::json args = arguments.is_null() ? nlohmann::json::object() : arguments;

  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (const auto& p : tool.positionals) known = known || p.name == key;
    for (const auto& o : tool.options) known = known || o.name == key;
    if (tool.longRunning && key == kAnswerWithinArg) {
      known = true;
      if (!value.is_null()) {
        auto d = value.is_string() ? util::ParseDuration(value.get<std::string>())
                                   : Result<std::chrono::nanoseconds>(Error("not a string"));
        if (!d.ok() || d.value.count() < 0) {
          return argumentError(key, "must be a duration such as \"30s\" or \"5m\", or \"0\" for no limit");
        }
      }
    }
    if (tool.generation && (key == kWaitArg || key == kDownloadArg)) {
      if (!value.is_null() && !value.is_boolean()) return argumentError(key, "must be a boolean");
      continue;
    }
    if (!known) return Error("unknown argument " + util::Quote(key) + " for tool " + util::Quote(tool.name));
  }

  std::vector<std::string> line = tool.path;
  for (const auto& opt : tool.options) {
    const auto it = args.find(opt.name);
    if (it == args.end() || it->is_null()) continue;
    if (opt.type == cli::FlagType::StringArray) {
      if (!it->is_array()) return argumentError(opt.name, "must be an array of strings");
      for (const auto& item : *it) {
        auto text = flagText(opt, item);
        if (!text.ok()) return argumentError(opt.name, "must be an array of strings");
        line.push_back("--" + opt.name + "=" + text.value);
      }
      continue;
    }
    auto text = flagText(opt, *it);
    if (!text.ok()) return text.err;
    line.push_back("--" + opt.name + "=" + text.value);
  }
  for (const auto& name : tool.requiredOptions) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return Error("missing required argument " + util::Quote(name));
  }

  // Positional values after "--", so a value that starts with "-" is never
  // read as a flag.
  line.push_back("--");
  for (const auto& p : tool.positionals) {
    const auto it = args.find(p.name);
    const bool absent = it == args.end() || it->is_null() || (p.variadic && it->is_array() && it->empty());
    if (absent) {
      if (p.required) return Error("missing required argument " + util::Quote(p.name));
      continue;
    }
    if (p.variadic) {
      if (!it->is_array()) return argumentError(p.name, "must be an array of strings");
      for (const auto& item : *it) {
        if (!item.is_string()) return argumentError(p.name, "must be an array of strings");
        line.push_back(item.get<std::string>());
      }
      continue;
    }
    auto s = stringValue(p.name, *it);
    if (!s.ok()) return s.err;
    line.push_back(s.value);
  }
  return line;
}

}  // namespace quorvel::commands::mcp
