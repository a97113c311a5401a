/*
 * Turns a fixed table of commands into tools and translates between a tool's JSON arguments and a
 * command line, in both directions. BuildTools finds each table entry in the command tree and
 * derives its schema from the use line and the flags, keeping in the Tool the names and types that
 * CommandLine later checks a call against. ToolCallOf goes the other way, from a printed command
 * line to a tool and its arguments, and tries the result on CommandLine before giving it out.
 * WithNextCalls uses that to put ready calls beside the follow-up lines of a result. The functions
 * keep no state between calls; the tool list is passed in.
 */
#include "commands/mcp/tools.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "output/output.h"
#include "util/duration.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands::mcp {

namespace {

// The commands that are tools, in the order tools/list gives them. Commands
// that need a person at the terminal or change the installation (login, env,
// completion, skill, init, doctor) are not, nor is the server itself.
struct ToolCommand {
  // The command's words from the root, separated by spaces. BuildTools looks the command up by
  // them, and withToolNames compares them with the paths in help texts.
  const char* path;
  bool readOnly;
  bool destructive;
  // Adds the answer-within argument, the paragraph about it in the description, and the done,
  // status, waited and message fields of the output schema.
  bool longRunning;
  // A positional argument the tool requires although the command line may
  // leave it out (`image` and `video` without a prompt print their help,
  // which no tool call wants).
  const char* alsoRequired = nullptr;
  // The flag without which that argument must not be blank either (`video`
  // with a blank prompt prints its help unless --set gives a lip-sync
  // model its input).
  const char* blankOnlyWith = nullptr;
  // What the command prints (its output style): the envelope
  // {success, data | error}, a record of its own with a "success" key, a
  // record without one (job list), or text (no output schema).
  enum class Doc { Envelope, Record, Listing, Text };
  // Rows that stop after the three booleans get the envelope from here.
  Doc doc = Doc::Envelope;
};
using Doc = ToolCommand::Doc;
// The values are set by position, so a row that names its Doc must also fill the two pointers
// before it, with nullptr where they do not apply. A row whose command is not in the tree, or
// cannot run, gives no tool and no error.
constexpr ToolCommand kToolCommands[] = {
    {"image", false, false, false, "prompt", nullptr, Doc::Record},
    {"video", false, false, false, "prompt", "set", Doc::Record},
    {"image models", true, false, false},
    {"video models", true, false, false},
    {"job status", true, false, false},
    {"job wait", false, true, true},
    {"job wait-many", false, true, true},
    {"job download", false, true, true, nullptr, nullptr, Doc::Record},
    {"job list", true, false, false, nullptr, nullptr, Doc::Listing},
    {"models list", true, false, false, nullptr, nullptr, Doc::Text},
    {"models info", true, false, false, nullptr, nullptr, Doc::Text},
    {"models params", true, false, false},
    {"history list", true, false, false},
    {"history get", true, false, false},
    {"history pending", false, false, false},
    {"canvas inspect", true, false, false},
    {"canvas download", false, true, true, nullptr, nullptr, Doc::Record},
    {"canvas update", false, true, false, nullptr, nullptr, Doc::Record},
    {"canvas delete", false, true, false, nullptr, nullptr, Doc::Record},
    {"canvas arrange", false, false, false, nullptr, nullptr, Doc::Record},
    // Its record, or with json: true the envelope; both have "success".
    {"scrape", false, true, true, nullptr, nullptr, Doc::Record},
    {"layers", false, true, true, nullptr, nullptr, Doc::Record},
};

// The words of a text separated by single spaces ("job wait-many").
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : util::Split(text, " ")) {
    // Leading, trailing or doubled spaces give empty pieces, which are dropped. positionalsOf
    // counts on this when it takes the first character of a word.
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

// Joins the path and turns hyphens into underscores: "job wait-many" becomes job_wait_many. Two
// commands that differ only in a hyphen against a space would get the same name.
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
  // Starts at 1 because the first word of the use line is the command's own name.
  for (size_t i = 1; i < use.size(); i++) {
    std::string w = use[i];
    const bool optional = w.front() == '[';
    // Words outside brackets are passed over. A word in brackets counts as an argument whatever it
    // says, so a use line should bracket nothing else.
    if (w.front() != '<' && !optional) continue;
    bool variadic = false;
    // The dots may stand outside the bracket or inside it. "<job-id>..." loses them here and
    // leaves "<job-id>"; "[object-id...]" ends in a bracket, so it keeps them until the brackets
    // are off and the second test below finds them.
    if (util::HasSuffix(w, "...")) {
      variadic = true;
      w.resize(w.size() - 3);
    }
    // The name is cut out with size - 2, which would wrap around for a word of one character.
    if (w.size() < 2) continue;
    const char close = w.back();
    std::string name = w.substr(1, w.size() - 2);
    if (util::HasSuffix(name, "...")) {
      variadic = true;
      name.resize(name.size() - 3);
    }
    // A word that opens a bracket without closing it, such as "[a" from "[a b]", is no argument.
    if ((close != '>' && close != ']') || name.empty()) continue;
    // "<object-id> [object-id...]": one argument, one or more values.
    if (!out.empty() && out.back().name == name) {
      // The first mention decides whether the argument is required; a repeat can only make it
      // variadic.
      out.back().variadic = out.back().variadic || variadic;
      continue;
    }
    out.push_back({name, !optional, variadic});
  }
  int required = 0;
  if (cmd.args.rule == cli::ArgRule::Exactly || cmd.args.rule == cli::ArgRule::AtLeast) required = cmd.args.n;
  // Bounded by the arguments found, since the rule may ask for more values than the use line has
  // names, as when one variadic name stands for several.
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
      // The pattern tells a client the form. flagText still parses the value, so a client that
      // does not check the pattern is refused there.
      s["pattern"] = kDurationPattern;
      break;
  }
  return s;
}

// The flag's default as a JSON value; null when it is the type's zero value
// (nothing worth saying).
output::Json defaultOf(const cli::Flag& f) {
  // std::get throws when the default does not hold the alternative named by the flag's type, so
  // the two must agree wherever a flag is declared.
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

// The text with each command path in braces ("{job wait}") written as the
// name of its tool (job_wait), or as the command line when it is no tool.
std::string withToolNames(const std::string& text) {
  // Copies the text up to each brace pair, then puts the name in place of the pair: "see {job
  // wait}" becomes "see job_wait", and a path not in the table, such as {login}, becomes "quorvel
  // login". Whatever stands between braces is taken as a path, so a help text cannot hold literal
  // brace pairs. An opening brace with no closing one ends the search, and the rest is copied
  // unchanged.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('{', at);
    const size_t close = open == std::string::npos ? std::string::npos : text.find('}', open);
    if (close == std::string::npos) break;
    out.append(text, at, open - at);
    const std::vector<std::string> path = words(text.substr(open + 1, close - open - 1));
    bool tool = false;
    // Compares with the table and not with the tools built or selected, so a command gets its tool
    // name here even when that tool is not offered.
    for (const auto& entry : kToolCommands) tool = tool || words(entry.path) == path;
    out += tool ? toolName(path) : "quorvel " + util::Join(path, " ");
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// What a positional argument is, from the command's argument help; without
// one, its name in words ("job-id": "The job id").
std::string argumentDescription(const cli::Command& cmd, const std::string& name) {
  for (const auto& [arg, text] : cmd.argHelp) {
    if (arg == name) return withToolNames(text);
  }
  std::string plain = name;
  for (char& c : plain) {
    if (c == '-' || c == '_') c = ' ';
  }
  return "The " + plain;
}

// The schema of every document a call of the tool may answer with: the
// command's own (in its output style), its error document, "next" beside
// its follow-up lines and, for a tool that may answer at its bound, the
// answer that says the work goes on. Properties the command adds are
// allowed; those named here have the types given.
output::Json outputSchemaOf(const ToolCommand& entry, bool mayAnswerAtBound) {
  output::Json props = output::Json::object();
  // A listing has no "success" key, so it is neither described here nor required at the end; a
  // required key that the command does not print would make its results break their own schema.
  if (entry.doc != Doc::Listing) {
    props["success"] = {{"type", "boolean"},
                        {"description", "Whether the call did what it was asked; false: error says why"}};
  }
  if (entry.doc == Doc::Envelope) props["data"] = {{"description", "The command's result"}};
  output::Json error = output::Json::object();
  error["type"] = "object";
  error["description"] = "Why the call failed";
  error["properties"] = output::Json::object();
  // The codes a client may see. A code the commands come to print must be added here too, or their
  // error documents no longer fit the schema.
  error["properties"]["code"] = {
      {"type", "string"},
      {"enum",
       {output::kAuthFailed, output::kValidationError, output::kGenerationFailed, output::kTimeout,
        output::kConcurrencyLimitReached, output::kNotFound, output::kInternal}}};
  error["properties"]["message"] = {{"type", "string"}};
  error["properties"]["details"] = {
      {"type", {"string", "object"}},
      {"description", "More about the failure: a text, or an object with hint (the command to run next) and the "
                      "facts behind it"}};
  error["required"] = {"code", "message"};
  props["error"] = std::move(error);
  output::Json call = output::Json::object();
  call["type"] = "object";
  call["properties"] = output::Json::object();
  call["properties"]["tool"] = {{"type", "string"}, {"description", "The tool to call"}};
  call["properties"]["arguments"] = {{"type", "object"}, {"description", "Its arguments, as they are"}};
  call["required"] = {"tool", "arguments"};
  output::Json next = output::Json::object();
  next["type"] = "array";
  next["description"] = "The calls that follow, each a tool and its arguments";
  next["items"] = std::move(call);
  props["next"] = std::move(next);
  // True for long-running tools and for image and video, whose calls may wait for the job they
  // start.
  if (mayAnswerAtBound) {
    props["done"] = {{"type", "boolean"},
                     {"description", "false: the work goes on; make the call in next to go on waiting"}};
    props["status"] = {{"type", "string"}};
    props["waited"] = {{"type", "string"}, {"description", "How long the work has run, as a duration"}};
    props["message"] = {{"type", "string"}};
  }
  output::Json schema = output::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (entry.doc != Doc::Listing) schema["required"] = {"success"};
  return schema;
}

// Fills the Tool and its definition in one pass, so that what the schema promises and what
// CommandLine accepts come from the same flags and arguments. Positional arguments go in before
// flags, which settles who keeps a name that both use.
Tool buildTool(const cli::Command& cmd, const ToolCommand& entry, std::vector<std::string> path) {
  Tool t;
  // The name is made before the next line moves path away.
  t.name = toolName(path);
  t.path = std::move(path);
  t.readOnly = entry.readOnly;
  t.destructive = entry.destructive;
  t.longRunning = entry.longRunning;
  // The size test keeps "image models" and "video models" out: they share the first word but start
  // no job.
  t.generation = t.path.size() == 1 && (t.path[0] == "image" || t.path[0] == "video");
  t.positionals = positionalsOf(cmd);
  // Done before the schema is built, because the loop below reads p.required for the required list
  // and for minItems.
  for (auto& p : t.positionals) {
    if (entry.alsoRequired != nullptr && p.name == entry.alsoRequired) p.required = true;
  }
  if (entry.alsoRequired != nullptr) t.nonBlank = entry.alsoRequired;
  if (entry.blankOnlyWith != nullptr) t.nonBlankUnless = entry.blankOnlyWith;

  output::Json properties = output::Json::object();
  output::Json required = output::Json::array();
  for (const auto& p : t.positionals) {
    output::Json s = output::Json::object();
    if (p.variadic) {
      s["type"] = "array";
      s["items"] = {{"type", "string"}};
      // Matches CommandLine, which treats an empty array as a missing argument.
      if (p.required) s["minItems"] = 1;
    } else {
      s["type"] = "string";
    }
    s["description"] = argumentDescription(cmd, p.name);
    properties[p.name] = std::move(s);
    if (p.required) required.push_back(p.name);
  }
  for (const auto& flag : cmd.Flags()) {
    // A hidden flag gets no option either, so CommandLine refuses it as unknown. A flag with the
    // name of a positional argument is dropped because both would need the same key in the JSON
    // object.
    if (flag->hidden || properties.contains(flag->name)) continue;
    Tool::Option opt{flag->name, flag->type, {}, flag->shorthand};
    output::Json s = typeSchema(flag->type);
    s["description"] = flag->usage;
    // The values are kept twice: in the schema for the client, and in the option, where flagText
    // checks against them.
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

  // This argument is put in the schema but not in t.options. CommandLine therefore checks it by a
  // case of its own and writes no flag for it.
  if (t.longRunning) {
    output::Json s = typeSchema(cli::FlagType::Duration);
    s["description"] =
        "Answer after at most this long even if the work goes on (default: the server's --answer-within, 45s); "
        "the result then has done: false, the status so far and, in next, the same call to go on waiting; "
        "0 waits to the end";
    properties[kAnswerWithinArg] = std::move(s);
  }
  // As with answer-within, these two are described to the client but not added to t.options, and
  // CommandLine checks them apart from the flags.
  if (t.generation) {
    properties[kWaitArg] = {
        {"type", "boolean"},
        {"description", "Wait in this call until the job has finished and return its final status"}};
    properties[kDownloadArg] = {
        {"type", "boolean"},
        {"description",
         "Wait until the job has finished, then save its first file (to output when given) and return "
         "it as a resource link"}};
  }

  output::Json schema = output::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  // Says in the schema what CommandLine enforces: a key that is not listed is refused.
  schema["additionalProperties"] = false;

  output::Json annotations = output::Json::object();
  annotations["readOnlyHint"] = t.readOnly;
  // The destructive hint means something only for a tool that changes things, so a read-only one
  // leaves it out.
  if (!t.readOnly) annotations["destructiveHint"] = t.destructive;

  output::Json def = output::Json::object();
  def["name"] = t.name;
  def["title"] = "quorvel " + util::Join(t.path, " ");
  std::string description = cmd.toolHelp.empty() ? cmd.shortHelp : withToolNames(cmd.toolHelp);
  if (t.longRunning) {
    description +=
        " If the work outlasts answer-within, the call answers with done: false and the status so far: make the "
        "call in next (the same call) to go on waiting; it takes the work up where it is, and nothing is done "
        "twice.";
  }
  def["description"] = std::move(description);
  def["inputSchema"] = std::move(schema);
  // A tool with an output schema has to answer with structured content that fits it, which a
  // command that prints plain text cannot do.
  if (entry.doc != Doc::Text) def["outputSchema"] = outputSchemaOf(entry, t.longRunning || t.generation);
  def["annotations"] = std::move(annotations);
  t.definition = std::move(def);
  return t;
}

Error argumentError(const std::string& name, const std::string& what) {
  return Error("argument " + util::Quote(name) + " " + what);
}

// A command line cannot carry a NUL: a path holding one would be cut there
// by the system while the call reported the whole text, so it is refused.
Result<std::string> stringValue(const std::string& name, const nlohmann::json& v) {
  if (!v.is_string()) return argumentError(name, "must be a string");
  std::string s = v.get<std::string>();
  if (s.find('\0') != std::string::npos) return argumentError(name, "must not hold a NUL character");
  return s;
}

// The text of one flag value, checked against the flag's type.
Result<std::string> flagText(const Tool::Option& opt, const nlohmann::json& v) {
  // Gives the text to put after "--name=", or an error that names the argument. For an array flag
  // it is called once for each item.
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
        // Some clients send whole numbers as floats, so 5.0 is taken as "5" while 5.5 is refused.
        // The range is tested before the cast, which would be undefined for a double outside
        // int64.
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
      // The value is written out both ways, so a call can also turn off a flag whose default is
      // true.
      return std::string(v.get<bool>() ? "true" : "false");
    case cli::FlagType::Duration: {
      auto s = stringValue(opt.name, v);
      if (!s.ok()) return s;
      // Parsed only as a check; the command gets the text as the client wrote it.
      if (!util::ParseDuration(s.value).ok()) {
        return argumentError(opt.name, "must be a duration such as \"30s\" or \"5m\", not " + util::Quote(s.value));
      }
      return s;
    }
  }
  return argumentError(opt.name, "has an unknown type");
}

}  // namespace

// Gives the tools in table order. Each path is followed word by word from the root; once a word is
// not found, cmd stays null for the rest of the path.
std::vector<Tool> BuildTools(const cli::Command& root) {
  std::vector<Tool> tools;
  for (const auto& entry : kToolCommands) {
    std::vector<std::string> path = words(entry.path);
    const cli::Command* cmd = &root;
    for (const auto& word : path) {
      cmd = cmd ? cmd->Find(word) : nullptr;
    }
    // A command without a run function only groups others, so there is nothing for a tool to call.
    if (cmd == nullptr || cmd->run == nullptr) continue;
    tools.push_back(buildTool(*cmd, entry, std::move(path)));
  }
  return tools;
}

// Works in three steps: refuse unknown keys and check the arguments that are no flags, write the
// flags, then write the positional values in the order of the use line. The result starts at the
// command's path, without the program name: the image tool with {"prompt": "-5 degrees"} gives
// image, --, -5 degrees. Null arguments count as an empty object, and a null value counts as one
// not given. The first error ends the work and no line is returned.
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
        // "0" passes and means no limit; a negative duration is refused.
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
      // One "--name=value" for each item, in their order. An empty array writes nothing, so the
      // command keeps its default.
      for (const auto& item : *it) {
        auto text = flagText(opt, item);
        // An item of the wrong type gets the message about the whole array; a string refused for
        // its content, such as one not among the choices, keeps its own message.
        if (!text.ok()) return item.is_string() ? text.err : argumentError(opt.name, "must be an array of strings");
        line.push_back("--" + opt.name + "=" + text.value);
      }
      continue;
    }
    auto text = flagText(opt, *it);
    if (!text.ok()) return text.err;
    // Joined with "=" so that an empty value, or one that starts with "-", stays attached to its
    // flag.
    line.push_back("--" + opt.name + "=" + text.value);
  }
  // The schema lists these as required too, but a client may send a call without checking it.
  for (const auto& name : tool.requiredOptions) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return Error("missing required argument " + util::Quote(name));
  }

  // Positional values after "--", so a value that starts with "-" is never
  // read as a flag.
  line.push_back("--");
  for (const auto& p : tool.positionals) {
    const auto it = args.find(p.name);
    // An empty array for a variadic argument would put no value on the line, so it counts as not
    // given.
    const bool absent = it == args.end() || it->is_null() || (p.variadic && it->is_array() && it->empty());
    if (absent) {
      if (p.required) return Error("missing required argument " + util::Quote(p.name));
      continue;
    }
    if (p.variadic) {
      if (!it->is_array()) return argumentError(p.name, "must be an array of strings");
      for (const auto& item : *it) {
        if (!item.is_string()) return argumentError(p.name, "must be an array of strings");
        auto s = stringValue(p.name, item);
        if (!s.ok()) return s.err;
        line.push_back(std::move(s.value));
      }
      continue;
    }
    auto s = stringValue(p.name, *it);
    if (!s.ok()) return s.err;
    // nonBlank is empty for most tools and then matches no argument, since positionalsOf drops
    // empty names. For video, a blank prompt passes when "set" is given and says something.
    if (p.name == tool.nonBlank && util::TrimSpace(s.value).empty()) {
      const auto with = tool.nonBlankUnless.empty() ? args.end() : args.find(tool.nonBlankUnless);
      // Given, and not a JSON value that says nothing (null, {}, []).
      bool given = with != args.end() && with->is_string() && !util::TrimSpace(with->get<std::string>()).empty();
      if (given) {
        // Text that is not JSON is discarded by the parser and counts as given, so its form is
        // left to the command to judge. "{}", "[]" and "null" do not count; "[1]" does.
        const auto v = nlohmann::json::parse(with->get<std::string>(), nullptr, false);
        given = v.is_discarded() || !(v.is_null() || ((v.is_object() || v.is_array()) && v.empty()));
      }
      if (!given) {
        return argumentError(p.name, tool.nonBlankUnless.empty()
                                         ? "must not be blank"
                                         : "must not be blank without " + util::Quote(tool.nonBlankUnless));
      }
    }
    line.push_back(s.value);
  }
  return line;
}

// A family is the first word of a path: "job" selects job_status, job_wait and the others under
// it. One unknown name refuses the whole selection, with the known families in the message. The
// chosen tools keep their order, whatever the order or repeats of the families.
Result<std::vector<Tool>> SelectTools(std::vector<Tool> tools, const std::vector<std::string>& families) {
  if (families.empty()) return tools;
  std::vector<std::string> known;
  for (const auto& t : tools) {
    if (std::find(known.begin(), known.end(), t.path.front()) == known.end()) known.push_back(t.path.front());
  }
  for (const auto& f : families) {
    if (std::find(known.begin(), known.end(), f) == known.end()) {
      return Error("unknown toolset " + util::Quote(f) + "; the toolsets are " + util::Join(known, ", "));
    }
  }
  std::vector<Tool> chosen;
  for (auto& t : tools) {
    if (std::find(families.begin(), families.end(), t.path.front()) != families.end()) chosen.push_back(std::move(t));
  }
  return chosen;
}

namespace {

// The words of a command line as a POSIX shell splits them: blanks apart,
// single quotes literal, double quotes and backslashes as the shell reads
// them. An unclosed quote is an error.
Result<std::vector<std::string>> shellWords(const std::string& line) {
  // inWord is kept apart from the text so that a pair of quotes with nothing inside still gives an
  // empty word. Pieces that touch join up: a'b c'd is the one word "ab cd". Nothing is expanded,
  // so $HOME stays as written.
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); i++) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return Error("unclosed quote");
      word.append(line, i + 1, end - i - 1);
      // Left on the closing quote; the loop's own step moves past it.
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; j++) {
        // Inside double quotes a backslash goes away only before one of the listed characters.
        // Before any other, as in "a\d", both characters stay.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("$`\"\\\n").find(line[j + 1]) != std::string_view::npos)
          j++;
        word += line[j];
      }
      if (j >= line.size()) return Error("unclosed quote");
      i = j;
    } else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else {
      word += c;
    }
  }
  if (inWord) out.push_back(std::move(word));
  return out;
}

// A flag's value as the tool argument's JSON type.
Result<output::Json> argumentValue(const Tool::Option& opt, const std::string& text) {
  // The way back from flagText. Strings, array items and durations stay text here; ToolCallOf has
  // CommandLine check their choices and form afterwards.
  switch (opt.type) {
    case cli::FlagType::Int: {
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be the number: "5x" stops the parse early and is refused, as are a
      // leading "+" and a value too large for int64.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Error("not an integer");
      return output::Json(n);
    }
    case cli::FlagType::Double: {
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // strtod reads as far as it can, so "1.5s" is caught by the character left over. It also
      // accepts "inf" and "nan", which JSON has no numbers for, hence the finite test.
      if (text.empty() || *end != '\0' || !std::isfinite(d)) return Error("not a number");
      return output::Json(d);
    }
    case cli::FlagType::Bool:
      if (text == "true") return output::Json(true);
      if (text == "false") return output::Json(false);
      return Error("not a boolean");
    default:
      return output::Json(text);
  }
}

}  // namespace

// Reads a command line as the command would: "quorvel job wait-many a b" becomes the tool
// job_wait_many with both IDs in one array. Anything it cannot express as a call of one of the
// given tools is an error, and addNextCalls then passes over that line.
Result<output::Json> ToolCallOf(const std::vector<Tool>& tools, const std::string& line) {
  auto split = shellWords(line);
  if (!split.ok()) return split.err;
  const std::vector<std::string>& w = split.value;
  if (w.empty() || w.front() != "quorvel") return Error("not a quorvel command line");
  // The tool with the longest path the line starts with.
  const Tool* tool = nullptr;
  for (const auto& t : tools) {
    // The 1 stands for the program name at the front. The size test must come first, since
    // std::equal reads as many words from the line as the path has.
    if (t.path.size() + 1 > w.size() || !std::equal(t.path.begin(), t.path.end(), w.begin() + 1)) continue;
    // "quorvel image models" starts with the paths of both image and "image models"; with the
    // shorter one, "models" would be taken for a prompt.
    if (tool == nullptr || t.path.size() > tool->path.size()) tool = &t;
  }
  if (tool == nullptr) return Error("no tool for " + util::Quote(line));
  output::Json args = output::Json::object();
  std::vector<std::string> positional;
  bool flagsDone = false;
  for (size_t i = tool->path.size() + 1; i < w.size(); i++) {
    const std::string& word = w[i];
    // A single "-" and an empty word are values, not flags, and so is whatever follows "--".
    if (flagsDone || word.size() < 2 || word.front() != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      flagsDone = true;
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    const Tool::Option* opt = nullptr;
    if (word[1] == '-') {
      name = word.substr(2);
      // Cut at the first "=", so --set=a=b gives the name set and the value a=b.
      if (const size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      for (const auto& o : tool->options) opt = o.name == name ? &o : opt;
    } else {
      // Short flags are read one to a word; grouped ones, or one with its value attached, are
      // refused.
      if (word.size() != 2) return Error("unsupported flag " + util::Quote(word));
      for (const auto& o : tool->options) opt = o.shorthand == word[1] ? &o : opt;
    }
    if (opt == nullptr) return Error("unknown flag " + util::Quote(word));
    if (!value) {
      // A boolean flag without "=" does not take the next word, which is then read on its own.
      if (opt->type == cli::FlagType::Bool) {
        value = "true";
      } else if (i + 1 < w.size()) {
        // The next word is the value even when it starts with "-"; the increment keeps the loop
        // from reading it again.
        value = w[++i];
      } else {
        return Error("flag " + util::Quote(word) + " needs a value");
      }
    }
    auto v = argumentValue(*opt, *value);
    if (!v.ok()) return Error("flag " + util::Quote(word) + ": " + v.err.text());
    if (opt->type == cli::FlagType::StringArray) {
      // A repeated array flag collects its values in order; for the other types the last one given
      // wins.
      if (!args.contains(opt->name)) args[opt->name] = output::Json::array();
      args[opt->name].push_back(std::move(v.value));
    } else {
      args[opt->name] = std::move(v.value);
    }
  }
  size_t next = 0;
  // Names take the values in order, and a variadic one takes all that are left, so it has to be
  // the last. Names without a value are left out, and the check below reports those that are
  // required.
  for (const auto& p : tool->positionals) {
    if (next >= positional.size()) break;
    if (p.variadic) {
      output::Json values = output::Json::array();
      while (next < positional.size()) values.push_back(positional[next++]);
      args[p.name] = std::move(values);
    } else {
      args[p.name] = positional[next++];
    }
  }
  if (next < positional.size()) return Error("too many arguments in " + util::Quote(line));
  // A call the tool takes as it stands.
  if (auto checked = CommandLine(*tool, nlohmann::json(args)); !checked.ok()) return checked.err;
  output::Json call = output::Json::object();
  call["tool"] = tool->name;
  call["arguments"] = std::move(args);
  return call;
}

namespace {

// The object with "next" after its last follow-up command line; false when
// none of its lines is a tool call.
bool addNextCalls(const std::vector<Tool>& tools, output::Json& object) {
  // An object that already has "next" is left alone, so a second pass over it changes nothing.
  if (!object.is_object() || object.contains("next")) return false;
  output::Json next = output::Json::array();
  std::string last;
  for (const auto& [key, value] : object.items()) {
    if (!util::HasSuffix(key, "_command") || !value.is_string()) continue;
    auto call = ToolCallOf(tools, value.get<std::string>());
    // A line that is no tool call is skipped without an error, and the other lines still get
    // theirs.
    if (!call.ok()) continue;
    next.push_back(std::move(call.value));
    last = key;
  }
  if (next.empty()) return false;
  // Built anew, key by key, so that "next" lands right behind the last line that gave a call.
  // Values are moved out of the old object only from here on, so an early return has left it
  // whole.
  output::Json out = output::Json::object();
  for (auto& [key, value] : object.items()) {
    out[key] = std::move(value);
    if (key == last) out["next"] = next;
  }
  object = std::move(out);
  return true;
}

}  // namespace

// Works on a copy. The top level is tried first, and "data" only when nothing was added there, as
// with an envelope whose follow-up lines sit inside its data. A document with no line that fits a
// tool comes back unchanged.
output::Json WithNextCalls(const std::vector<Tool>& tools, const output::Json& document) {
  output::Json doc = document;
  if (!addNextCalls(tools, doc) && doc.is_object() && doc.contains("data")) addNextCalls(tools, doc["data"]);
  return doc;
}

}  // namespace quorvel::commands::mcp
