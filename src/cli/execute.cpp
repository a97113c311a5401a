// Choosing the command, parsing its flags, checking its arguments, running it.
#include <algorithm>

#include "cli/internal.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::cli {
namespace {

// False for an unknown name as well as for a flag of another type, which is what makes
// takesNextArg assume a value follows.
bool isBoolFlagName(const Command& c, std::string_view name) {
  const Flag* f = Parser::FindFlag(c, name);
  return f && f->type == FlagType::Bool;
}

bool isBoolShorthand(const Command& c, std::string_view s) {
  const Flag* f = s.empty() ? nullptr : Parser::FindShorthand(c, s[0]);
  return f && f->type == FlagType::Bool;
}

// Whether arg is a flag whose value is the next argument ("--name value",
// "-n value"). Unknown flags are taken to have a value.
bool takesNextArg(const Command& c, const std::string& s) {
  // "--name=value" carries its value within itself, so the next argument is free.
  if (s.find('=') != std::string::npos) return false;
  if (util::HasPrefix(s, "--")) return !isBoolFlagName(c, std::string_view(s).substr(2));
  // Only a lone shorthand of exactly two characters counts: in "-nvalue" the value is attached,
  // and "-" by itself is no flag.
  return s.size() == 2 && s[0] == '-' && !isBoolShorthand(c, std::string_view(s).substr(1));
}

// The non-flag arguments, skipping flag values, up to "--".
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> out;
  // For "--model x run", with model taking a value, only "run" is returned: "x" is skipped as that
  // value. Empty strings are left out too, so a result is never an empty name.
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (takesNextArg(c, s)) {
      i++;
    } else if (!s.empty() && s[0] != '-') {
      out.push_back(s);
    }
  }
  return out;
}

// args without the first non-flag occurrence of x.
std::vector<std::string> argsMinusFirst(const std::vector<std::string>& args, const std::string& x,
                                        const Command& c) {
  // Walks the arguments by the same rules as stripFlags. With "--model run run" the first "run" is
  // the flag's value and must stay; the second is the command name and is removed. If the two
  // walks differed, Find could drop a value in place of the name.
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (takesNextArg(c, s)) {
      i++;
    } else if (s.empty() || s[0] != '-') {
      if (s == x) {
        std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return out;
      }
    }
  }
  return args;
}

// Returns text to append to an error sentence, hence the leading blank line, or "" when nothing is
// close.
std::string suggestionsFor(const Command& c, const std::string& typed) {
  std::vector<std::string> names;
  const std::string lowTyped = util::ToLower(typed);
  for (auto& ch : c.Commands()) {
    if (!Parser::IsAvailable(*ch)) continue;
    const std::string name = ch->Name();
    // Two ways to be close: at most two edits, or the typed text being the beginning of the name
    // regardless of case, so "comp" finds "completion" although many letters are missing.
    if (EditDistance(typed, name) <= 2 || util::HasPrefix(util::ToLower(name), lowTyped)) names.push_back(name);
  }
  if (names.empty()) return "";
  std::string s = "\n\nDid you mean this?\n";
  for (auto& n : names) s += "\t" + n + "\n";
  return s;
}

// "\nDid you mean --<name>?" for the visible flag of c nearest to the typed
// name, when it is at most two edits away (ties: the first name in sorted
// order); "" otherwise.
std::string flagSuggestionFor(const Command& c, const std::string& typed) {
  const Flag* best = nullptr;
  // Starting at 3 with a strict comparison gives both rules at once: only distances 0 to 2 are
  // accepted, and a later equal distance does not replace the first.
  int bestDistance = 3;
  for (const Flag* f : Parser::VisibleFlagsSorted(c)) {
    const int d = EditDistance(typed, f->name);
    // The distance must also be smaller than the typed length; otherwise a two-letter name could
    // be "corrected" into one that shares no letter with it.
    if (d < bestDistance && d < static_cast<int>(typed.size())) {
      best = f;
      bestDistance = d;
    }
  }
  return best ? "\nDid you mean --" + best->name + "?" : "";
}

// A single byte as a quoted character: 'x', '\'', '\x01', 'é' for 0xE9.
std::string quoteChar(char c) {
  // Both quote characters are handled first because util::Quote escapes for double quotes, while
  // the result here stands between single ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string enc;
  util::AppendRune(enc, static_cast<unsigned char>(c));
  std::string q = util::Quote(enc);
  // Swaps the outer double quotes from util::Quote for single quotes.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A text in backquotes when it can be shown that way, otherwise quoted.
std::string backquote(const std::string& s) {
  std::string_view rest = s;
  bool ok = true;
  while (!rest.empty() && ok) {
    util::DecodedRune d = util::DecodeRune(rest);
    rest.remove_prefix(d.width);
    // The width tells a broken byte from a real replacement character: both decode to the same
    // rune, but the genuine one takes three bytes and is accepted here. Of the longer sequences
    // only U+FEFF, which would be invisible, is refused.
    if (d.width > 1) {
      ok = d.rune != 0xFEFF;
    } else {
      // A tab is the one control character allowed. A backquote would end the quoting early, so it
      // forces the quoted form.
      ok = d.rune != util::kRuneError && !(d.rune < ' ' && d.rune != '\t') && d.rune != '`' && d.rune != 0x7F;
    }
  }
  return ok ? "`" + s + "`" : util::Quote(s);
}

// An empty result means the count is acceptable; Run prints anything else as the error.
std::string validateArgs(const Command& c, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  const std::string got = std::to_string(n);
  switch (c.args.rule) {
    case ArgRule::Any:
      return "";
    case ArgRule::Exactly:
      if (n != c.args.n) return "accepts " + std::to_string(c.args.n) + " arg(s), received " + got;
      return "";
    case ArgRule::AtMost:
      if (n > c.args.n) return "accepts at most " + std::to_string(c.args.n) + " arg(s), received " + got;
      return "";
    case ArgRule::AtLeast:
      if (n < c.args.n) return "requires at least " + std::to_string(c.args.n) + " arg(s), only received " + got;
      return "";
    case ArgRule::None:
      // A command that takes no arguments reports the first extra one as a mistyped subcommand,
      // not as a wrong count.
      if (n > 0) return "unknown command " + util::Quote(args[0]) + " for " + util::Quote(c.CommandPath());
      return "";
  }
  return "";
}

std::string validateRequiredFlags(const Command& c) {
  std::vector<std::string> missing;
  for (auto& f : c.Flags()) {
    if (f->required && !f->changed) missing.push_back(f->name);
  }
  // Sorted so that the message does not depend on the order of definition. Missing flags b and a
  // give: required flag(s) "a", "b" not set.
  std::sort(missing.begin(), missing.end());
  if (missing.empty()) return "";
  return "required flag(s) \"" + util::Join(missing, "\", \"") + "\" not set";
}

std::string validateExclusiveGroups(const Command& c) {
  // Groups are checked in the order of their joined names, so the message
  // does not depend on the order of definition.
  std::vector<std::vector<std::string>> groups = Parser::ExclusiveGroups(c);
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return util::Join(a, " ") < util::Join(b, " "); });
  for (auto& g : groups) {
    std::vector<std::string> set;
    for (auto& name : g) {
      if (c.Changed(name)) set.push_back(name);
    }
    if (set.size() < 2) continue;
    std::sort(set.begin(), set.end());
    // Only the first group in conflict is reported. The group is shown in its own order, the flags
    // that were set in sorted order.
    return "if any flags in the group [" + util::Join(g, " ") + "] are set none of the others can be; [" +
           util::Join(set, " ") + "] were all set";
  }
  return "";
}

}  // namespace

void Parser::PrepareTree(Command& c) {
  c.prepared_ = true;
  // A command's own help flag is kept. If another flag already uses "h", the added one gets 0,
  // meaning no shorthand.
  if (!c.LookupFlag("help")) c.BoolFlag("help", Parser::FindShorthand(c, 'h') ? 0 : 'h', false, "help for " + c.Name());
  // Puts each flag back to its default, so values from an earlier Execute on the same tree do not
  // leak into this one.
  for (auto& f : c.Flags()) {
    Flag& fl = *f;
    fl.changed = false;
    fl.value_ = fl.default_;
  }
  for (auto& ch : c.children_) {
    // An empty slot in children_ is passed over.
    if (ch) PrepareTree(*ch);
  }
}

namespace {

// Args are a command path looked up from the root, so the help command must be a direct child of
// it. With no words the search stays at the root, whose help is shown. An unknown path such as foo
// bar is listed in err as [`foo` `bar`].
void runHelp(Command& helpCmd, const std::vector<std::string>& args, std::string& out, std::string& err) {
  Command& root = *helpCmd.Parent();
  FindResult found = Parser::Find(root, args);
  if (!found.error.empty()) {
    std::string topic = "[";
    for (size_t i = 0; i < args.size(); i++) topic += (i ? " " : "") + backquote(args[i]);
    err += "Unknown help topic " + topic + "]\n" + root.UsageText();
    return;
  }
  out += found.cmd->HelpText();
}

}  // namespace

// Gives a root with subcommands its help and completion commands, unless it already has commands
// by those names. A root without children gets neither, and its arguments stay its own.
void Parser::Prepare(Command& root) {
  if (!root.children_.empty()) {
    if (!root.Find("help")) {
      auto help = std::make_unique<Command>(
          "help [command]", "Help about any command", Args::Any());
      help->longHelp = "Help provides help for any command in the application.\nSimply type " + root.Name() +
                       " help [path to command] for full details.";
      help->builtinHelp_ = true;
      SetBuiltin(*help, runHelp);
      root.AddCommand(std::move(help));
    }
    // The factory keeps a reference to root, so root must stay where it is for as long as the lazy
    // command can be built.
    if (!root.Find("completion")) root.AddLazyCommand("completion", [&root] { return NewCompletionCommand(root); });
  }
  // Comes last so that the help command just added also gets its own help flag and fresh flag
  // values.
  PrepareTree(root);
}

FindResult Parser::Find(Command& root, const std::vector<std::string>& args) {
  FindResult r;
  r.cmd = &root;
  r.args = args;
  // Each round goes down one level. Which words are flag values is judged with the flags of the
  // command reached so far, so the names are collected anew after each step. Only the name is
  // removed: "--model m run" leaves "--model m" in args for the command run to parse.
  for (;;) {
    std::vector<std::string> names = stripFlags(r.args, *r.cmd);
    if (names.empty()) break;
    Command* next = r.cmd->Find(names[0]);
    if (!next) break;
    // Must come before r.cmd moves on, since the arguments have to be read with the same flags
    // that stripFlags used.
    r.args = argsMinusFirst(r.args, names[0], *r.cmd);
    r.cmd = next;
  }
  // A root without an argument rule, and a group (a command that only holds
  // subcommands), take no arguments but command names: anything else is a
  // mistyped command, refused rather than answered with the group's help.
  const Command& c = *r.cmd;
  const bool takesOnlyNames = c.parent_ ? !c.runnable() : c.args.rule == ArgRule::Any;
  if (takesOnlyNames && !c.children_.empty()) {
    std::vector<std::string> names = stripFlags(r.args, c);
    if (!names.empty()) {
      // r.cmd stays at the deepest command that was found, and Execute uses it for its usage hint.
      r.error = "unknown command " + util::Quote(names[0]) + " for " + util::Quote(c.CommandPath()) +
                suggestionsFor(c, names[0]);
    }
  }
  return r;
}

// Stores values directly in cmd's flags and stops at the first error; flags set before the error
// keep their new values, and the caller must check error before using the rest.
ParseResult Parser::ParseFlags(Command& cmd, const std::vector<std::string>& argv) {
  ParseResult r;
  auto set = [&](Flag& f, const std::string& value) {
    if (Error e = SetFlag(f, value)) {
      std::string shown = f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
      r.error = "invalid argument " + util::Quote(value) + " for " + util::Quote(shown) + " flag: " + e.text();
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& s = argv[i];
    // An empty argument and a lone "-" are too short to be flags and count as positional.
    if (s.size() < 2 || s[0] != '-') {
      r.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        r.sawDash = true;
        // Everything after "--" is taken over unchanged, leading dashes included.
        r.positional.insert(r.positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
        break;
      }
      // --name, --name=value, --name value
      std::string name = s.substr(2);
      // name has at least one character here because a bare "--" was handled above. This refuses
      // "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') {
        r.error = "bad flag syntax: " + s;
        return r;
      }
      std::string value;
      size_t eq = name.find('=');
      bool hasValue = eq != std::string::npos;
      if (hasValue) {
        // The value must be copied before resize cuts it off. The split is at the first "=", so
        // "--a=b=c" gives a the value "b=c", and "--a=" gives it an empty one.
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = FindFlag(cmd, name);
      if (!f) {
        r.error = "unknown flag: --" + name + flagSuggestionFor(cmd, name);
        return r;
      }
      if (!hasValue) {
        // A Bool flag does not look at the next argument: "--quiet false" leaves "false"
        // positional, and only "--quiet=false" turns the flag off.
        if (f->type == FlagType::Bool) {
          value = "true";
        } else if (i + 1 < argv.size()) {
          // The next argument is taken whatever it looks like, so a value may begin with a dash,
          // as in "--offset -5".
          value = argv[++i];
        } else {
          r.error = "flag needs an argument: " + s;
          return r;
        }
      }
      if (!set(*f, value)) return r;
      continue;
    }
    // One or more shorthands: -abc, -n value, -nvalue, -n=value.
    std::string_view shorts = std::string_view(s).substr(1);
    // Takes one letter per round while the flags are Bool; the first flag of another type uses up
    // the rest. With v a Bool and n not, "-vn5" sets v to true and n to "5".
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = FindShorthand(cmd, c);
      if (!f) {
        r.error = "unknown shorthand flag: " + quoteChar(c) + " in -" + std::string(shorts);
        return r;
      }
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else if (f->type == FlagType::Bool) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts = {};
      } else if (i + 1 < argv.size()) {
        value = argv[++i];
        shorts = {};
      } else {
        r.error = "flag needs an argument: " + quoteChar(c) + " in -" + std::string(shorts);
        return r;
      }
      if (!set(*f, value)) return r;
    }
  }
  return r;
}

int Parser::Execute(Command& root, const std::vector<std::string>& argv, std::string& out, std::string& err) {
  // Must precede both the protocol and the search, since each relies on the built-in commands and
  // on flags reset to their defaults.
  Prepare(root);
  // Recognised only as the very first argument and before Find, which would otherwise treat it as
  // a command name.
  if (!argv.empty() && (argv[0] == kCompleteCmd || argv[0] == kCompleteNoDescCmd)) {
    RunComplete(root, std::vector<std::string>(argv.begin() + 1, argv.end()), argv[0] == kCompleteCmd, out, err);
    return 0;
  }

  FindResult found = Find(root, argv);
  Command& cmd = *found.cmd;
  if (!found.error.empty()) {
    err += "Error: " + found.error + "\nRun '" + cmd.CommandPath() + " --help' for usage.\n";
    return 1;
  }
  auto fail = [&](const std::string& message) {
    err += "Error: " + message + "\n" + cmd.UsageText() + "\n";
    return 1;
  };

  ParseResult parsed = ParseFlags(cmd, found.args);
  if (!parsed.error.empty()) return fail(parsed.error);
  auto given = [&cmd](const char* name) {
    const Flag* f = FindFlag(cmd, name);
    // The type is tested before Get<bool>, so a command may define a flag of the same name with
    // another type and it is simply not treated as a switch.
    return f && f->type == FlagType::Bool && f->Get<bool>();
  };
  // Checked before Run validates anything, so --help works even when required flags or arguments
  // are missing.
  if (given("help")) {
    out += cmd.HelpText();
    return 0;
  }
  // `--version` stands for its command typed alone (help still wins).
  if (!cmd.versionCommand_.empty() && given("version")) {
    // The version command runs without positional arguments, and Run then checks its own flags,
    // not those of cmd. If no such command is found, cmd goes on as usual.
    if (Command* version = cmd.Find(cmd.versionCommand_)) return Run(*version, {}, out, err);
  }
  // A command that only groups others shows its help when called without a name.
  if (!cmd.runnable()) {
    out += cmd.HelpText();
    return 0;
  }
  return Run(cmd, parsed.positional, out, err);
}

int Parser::Run(Command& cmd, const std::vector<std::string>& positional, std::string& out, std::string& err) {
  auto fail = [&](const std::string& message) {
    err += "Error: " + message + "\n" + cmd.UsageText() + "\n";
    return 1;
  };
  // All three checks are evaluated when the list is built, but only the first message that is not
  // empty is shown: argument count, then required flags, then exclusive groups.
  for (const std::string& message :
       {validateArgs(cmd, positional), validateRequiredFlags(cmd), validateExclusiveGroups(cmd)}) {
    if (!message.empty()) return fail(message);
  }
  // Done after the checks, so a refused command line does not write to the bound variables, and
  // before the run, which may read them.
  cmd.StoreBoundFlags();
  try {
    // Built-in commands write to out and err; other commands get only themselves and their
    // arguments.
    if (cmd.builtinRun_) {
      cmd.builtinRun_(cmd, positional, out, err);
    } else {
      cmd.run(cmd, positional);
    }
  } catch (const UsageError& e) {
    return fail(e.what());
  }
  return 0;
}

// The result is 0 when the command ran or help was shown, and 1 after a usage error; the texts are
// appended to out and err for the caller to print.
int Execute(Command& root, const std::vector<std::string>& argv, std::string& out, std::string& err) {
  return Parser::Execute(root, argv, out, err);
}

}  // namespace quorvel::cli
