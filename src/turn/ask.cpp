/*
 * Turns a question for the user, given either as JSON text or as separate flag values, into a
 * checked AskPayload, and then into the one-line marker document that announces it.
 * askBuildPayload picks the source, decodes or assembles the payload and passes it through
 * askValidatePayload, so both routes meet the same rules. emitAskPayload does no validation of its
 * own and encodes what it is given. It prefers to store the payload in a fresh private temp file
 * and name that file in the marker, and embeds the payload when the file cannot be written.
 */
#include "turn/ask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/paths.h"
#include "util/fileio.h"
#include "util/quote.h"
#include "util/random.h"
#include "util/strings.h"

namespace quorvel::turn {

// Json keeps insertion order, so the order of the assignments here is the key order of the output.
// An empty description, a false multiple and an empty tool_call_id are left out.
output::Json ToJson(const AskPayload& p) {
  output::Json qs = output::Json::array();
  for (const auto& q : p.questions) {
    output::Json opts = output::Json::array();
    for (const auto& o : q.options) {
      output::Json oj = output::Json::object();
      oj["label"] = o.label;
      output::PutOmitEmpty(oj, "description", o.description);
      opts.push_back(std::move(oj));
    }
    output::Json qj = output::Json::object();
    qj["header"] = q.header;
    qj["question"] = q.question;
    qj["options"] = std::move(opts);
    output::PutOmitEmpty(qj, "multiple", q.multiple);
    qs.push_back(std::move(qj));
  }
  output::Json out = output::Json::object();
  out["questions"] = std::move(qs);
  output::PutOmitEmpty(out, "tool_call_id", p.tool_call_id);
  return out;
}

namespace {

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating-point values are separate types in nlohmann; all three read as
    // "number" in messages.
    default: return "number";
  }
}

// Decodes members the way a typed JSON reader does: unknown members are
// ignored, null leaves the zero value, any other wrong type is an error
// naming the member.
class Reader {
 public:
  // The first failure sticks: once set, member() returns nullptr, so later reads leave their
  // targets untouched. Callers can therefore read everything and test this once at the end.
  Error err;

  void str(const nlohmann::json& obj, const char* key, std::string& out, const std::string& at) {
    const nlohmann::json* v = member(obj, key);
    if (v == nullptr) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      fail(*v, at + key, "string");
    }
  }

  void boolean(const nlohmann::json& obj, const char* key, bool& out, const std::string& at) {
    const nlohmann::json* v = member(obj, key);
    if (v == nullptr) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      fail(*v, at + key, "bool");
    }
  }

  // The elements of an array member (must be objects).
  std::vector<const nlohmann::json*> objects(const nlohmann::json& obj, const char* key, const std::string& at) {
    // The pointers refer into obj, or to the static empty object below, so the parsed document
    // must outlive the result.
    std::vector<const nlohmann::json*> out;
    const nlohmann::json* v = member(obj, key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      fail(*v, at + key, "array");
      return out;
    }
    for (const auto& e : *v) {
      if (e.is_null()) {
        // A null element counts as an object with no members. It is static because its address is
        // handed out and used after this call returns.
        static const nlohmann::json empty = nlohmann::json::object();
        out.push_back(&empty);
      } else if (!e.is_object()) {
        fail(e, at + key, "object");
        return {};
      } else {
        out.push_back(&e);
      }
    }
    return out;
  }

 private:
  const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (err) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const nlohmann::json& v, const std::string& field, const char* want) {
    if (!err) err = Error(std::string("cannot decode ") + kindName(v) + " into field " + field + " of type " + want);
  }
};

// nlohmann's exception texts begin with "[json.exception.<name>.<id>] ".
std::string decoderText(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w[0] == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

Result<AskPayload> decodePayload(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error(decoderText(e));
  }
  AskPayload p;
  // The text "null" decodes to an empty payload without error; askValidatePayload then rejects it
  // for having no questions.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return Error(std::string("cannot decode ") + kindName(doc) + " into a question payload");
  Reader r;
  for (const auto* qv : r.objects(doc, "questions", "")) {
    AskQuestion q;
    // Field names in errors carry no index: {"questions":[{"header":5}]} gives "cannot decode
    // number into field questions.header of type string".
    std::string at = "questions.";
    r.str(*qv, "header", q.header, at);
    r.str(*qv, "question", q.question, at);
    r.boolean(*qv, "multiple", q.multiple, at);
    for (const auto* ov : r.objects(*qv, "options", at)) {
      AskOption o;
      r.str(*ov, "label", o.label, at + "options.");
      r.str(*ov, "description", o.description, at + "options.");
      q.options.push_back(std::move(o));
    }
    p.questions.push_back(std::move(q));
  }
  r.str(doc, "tool_call_id", p.tool_call_id, "");
  // The loops above may have gone on with half-filled values after a failure, so p must not be
  // returned before this test.
  if (r.err) return r.err;
  return p;
}

bool blank(const std::string& s) { return util::TrimSpace(s).empty(); }

}  // namespace

Result<std::vector<AskOption>> askParseOptions(const std::vector<std::string>& raw) {
  std::vector<AskOption> out;
  for (const auto& value : raw) {
    std::string_view v = util::TrimSpace(value);
    if (v.empty()) continue;
    AskOption o;
    // Only the first bar splits: "Yes | ship it | now" gives label "Yes" and description "ship it
    // | now". Without a bar, find returns npos and substr takes the whole text as the label.
    auto bar = v.find('|');
    o.label = std::string(util::TrimSpace(v.substr(0, bar)));
    if (bar != std::string_view::npos) o.description = std::string(util::TrimSpace(v.substr(bar + 1)));
    // Blank entries were skipped above, but "| text" has a description with nothing to choose, so
    // it is an error.
    if (o.label.empty()) return Error("option " + util::Quote(v) + " has an empty label");
    out.push_back(std::move(o));
  }
  return out;
}

Error askValidatePayload(const AskPayload& p) {
  if (p.questions.empty()) return Error("at least one question is required");
  // Indexes in messages count from zero: a blank first label in the second question reads
  // "questions[1].options[0].label is required".
  for (size_t i = 0; i < p.questions.size(); i++) {
    const auto& q = p.questions[i];
    std::string at = "questions[" + std::to_string(i) + "]";
    if (blank(q.question)) return Error(at + ".question is required");
    if (q.options.size() < 2) {
      return Error(at + " needs at least 2 options (use a plain reply for open-ended questions)");
    }
    for (size_t j = 0; j < q.options.size(); j++) {
      if (blank(q.options[j].label)) return Error(at + ".options[" + std::to_string(j) + "].label is required");
    }
  }
  return {};
}

Result<AskPayload> askBuildPayload(const std::string& jsonText, const std::string& header,
                                   const std::string& question, const std::vector<std::string>& options,
                                   bool multiple) {
  // Non-blank JSON wins, and the other arguments are then ignored, even if the JSON turns out to
  // be invalid.
  if (!blank(jsonText)) {
    auto p = decodePayload(jsonText);
    if (!p.ok()) return Error("invalid --json: " + p.err.text());
    if (Error e = askValidatePayload(p.value)) return e;
    return p;
  }
  if (!blank(question)) {
    auto opts = askParseOptions(options);
    if (!opts.ok()) return opts.err;
    AskQuestion q;
    // The default header applies to this route only; a header from JSON is kept as given, even
    // when empty.
    q.header = blank(header) ? "Question" : header;
    q.question = question;
    q.options = std::move(opts.value);
    q.multiple = multiple;
    AskPayload p;
    p.questions.push_back(std::move(q));
    if (Error e = askValidatePayload(p)) return e;
    return p;
  }
  return Error("provide --question (with --option ...) or --json");
}

Result<std::string> WriteNewTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                     const std::string& data) {
  // Only a name collision leads to another attempt; any other failure returns at once.
  for (int attempt = 0; attempt < 100; attempt++) {
    auto bytes = util::RandomBytes(8);
    if (!bytes.ok()) return bytes.err;
    std::string random;
    // Each byte becomes two hex digits, so 8 bytes give 16 characters; 0xAF becomes "af". Reading
    // it as unsigned keeps c >> 4 within 0 to 15.
    for (unsigned char c : bytes.value) {
      static const char* hex = "0123456789abcdef";
      random += hex[c >> 4];
      random += hex[c & 15];
    }
    std::string path = dir + "/" + prefix + random + suffix;
    // O_EXCL makes creation fail if the name exists, even as a symbolic link, so nothing already
    // there is opened or overwritten. Mode 0600 keeps the question readable by its owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return SystemError("open", path, errno);
    }
    Error werr = util::WriteAll(fd, data, path);
    // The descriptor is closed even after a failed write, and the write error takes precedence
    // over one from close.
    if (close(fd) != 0 && !werr) werr = SystemError("close", path, errno);
    if (werr) return werr;
    return path;
  }
  return Error("open " + dir + "/" + prefix + "*" + suffix + ": no free name");
}

Result<std::string> emitAskPayload(const AskPayload& p, const std::string& tmpDir) {
  // Keys in alphabetical order: message, quorvel_question(_file), success.
  output::Json marker = output::Json::object();
  marker["message"] = kAskMessage;
  output::Json payload = ToJson(p);
  try {
    // The payload is encoded before the call begins, so an EncodeError leaves no file behind.
    auto file = WriteNewTempFile(tmpDir, config::kQuestionFilePrefix, config::kQuestionFileSuffix,
                                 output::EncodeJSON(payload, false));
    if (file.ok()) {
      marker["quorvel_question_file"] = file.value;
    } else {
      // The file's error is dropped and the payload travels inside the marker instead. Either key
      // sorts between "message" and "success", so the order holds.
      marker["quorvel_question"] = std::move(payload);
    }
    marker["success"] = true;
    return output::EncodeJSON(marker, false);
  } catch (const output::EncodeError&) {
    return Error("failed to encode question");
  }
}

}  // namespace quorvel::turn
