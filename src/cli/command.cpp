// Commands, flag definitions and values, and the help text.
#include <algorithm>
#include <stdexcept>

#include "cli/internal.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::cli {

// A name in backquotes inside the usage text names the value placeholder
// ("Write to `file`" shows "--out file   Write to file").
void DescribeFlag(const Flag& f, std::string& varname, std::string& usage) {
  // The placeholder starts as the type's display name, and the first pair of backquotes replaces
  // it. For "Write to `file`", open is 9 and close is 14, so varname becomes "file" and the
  // backquotes drop out of the text. A lone backquote stays in the text as it is.
  usage = f.usage;
  varname = TypeDisplayName(f.type);
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      varname = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + varname + usage.substr(close + 1);
    }
  }
  // Appended only after the backquote search, so a backquote inside the default value can't be
  // taken for a placeholder.
  if (!DefaultIsZero(f)) {
    usage += f.type == FlagType::String ? " (default " + util::Quote(DefaultText(f)) + ")"
                                        : " (default " + DefaultText(f) + ")";
  }
}

namespace {

// Least width of the name column in the command list; UsageText widens it for a longer name.
constexpr size_t kMinNamePadding = 11;

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The flag table of help: "  -o, --output string   text (default "x")",
// descriptions aligned one column after the longest flag part.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  // Two passes: every left part has to be measured before the first row can be padded.
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Without a shorthand, six spaces fill the place of "  -o, ", so the long names start in the
    // same column.
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    std::string varname, usage;
    DescribeFlag(*f, varname, usage);
    if (!varname.empty()) left += " " + varname;
    width = std::max(width, left.size());
    rows.emplace_back(left, usage);
  }
  std::string out;
  for (auto& [left, usage] : rows) {
    // Continuation lines of a multi-line description line up under it.
    std::string text;
    for (char c : usage) {
      text += c;
      if (c == '\n') text += std::string(width + 3, ' ');
    }
    // The three extra spaces match the indent of continuation lines above. If "  -o, --output
    // string" (21 characters) is the widest left part, each description starts after 24
    // characters.
    out += left + std::string(width - left.size() + 3, ' ') + text + "\n";
  }
  return out;
}

// Gives up the "h" shorthand when another flag of the command already uses it; `--help` remains.
Flag helpFlagFor(const Command& c) {
  return Flag("help", Parser::FindShorthand(c, 'h') ? 0 : 'h', false, "help for " + c.Name());
}

}  // namespace

Command::Command(std::string use_, std::string shortHelp_, Args args_, Handler run_)
    : use(std::move(use_)), shortHelp(std::move(shortHelp_)), args(args_), run(std::move(run_)) {}

Command::~Command() = default;

// Takes ownership of the child. The returned pointer stays valid as more children are added, since
// the vector moves only the owning pointers.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // children_ and lazy_ are indexed together, so an already built child needs an entry too. Its
  // name is empty, which is why Find asks a built child for its own name.
  lazy_.push_back({});
  return children_.back().get();
}

void Command::AddLazyCommand(std::string name, Builder build) {
  // The null pointer marks a slot still to be built and keeps the child's place in the order of
  // addition.
  children_.push_back(nullptr);
  lazy_.push_back({std::move(name), std::move(build)});
}

// Returns child i, building it on first use. If the builder throws or yields the wrong name, the
// slot stays null and the builder is kept, so the next access tries again.
Command* Command::child(size_t i) const {
  if (!children_[i]) {
    Lazy& l = lazy_[i];
    std::unique_ptr<Command> c = l.build();
    // Find picks an unbuilt slot by its registered name alone, so the built command has to answer
    // to that same name.
    if (!c || c->Name() != l.name) {
      throw std::logic_error("command " + l.name + " under " + CommandPath() + " was built under another name");
    }
    c->parent_ = const_cast<Command*>(this);
    // A child built after this command was prepared missed that pass, so it is made up for here,
    // once parent_ is set.
    if (prepared_) Parser::PrepareTree(*c);
    children_[i] = std::move(c);
    l.build = nullptr;
  }
  return children_[i].get();
}

// Builds every remaining child, so a lookup of one name should go through Find, which builds only
// the match.
const std::vector<std::unique_ptr<Command>>& Command::Commands() const {
  for (size_t i = 0; i < children_.size(); i++) child(i);
  return children_;
}

void Command::SetVersionCommand(const std::string& name) {
  versionCommand_ = name;
  // BoolFlag throws on a name already defined, so an existing `version` flag is kept.
  if (!LookupFlag("version")) BoolFlag("version", 0, false, "version for " + Name());
}

Command* Command::Find(const std::string& name) const {
  for (size_t i = 0; i < children_.size(); i++) {
    if (children_[i] ? children_[i]->Name() == name : lazy_[i].name == name) return child(i);
  }
  return nullptr;
}

std::string Command::Name() const {
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  // Ancestors contribute only their names, while this command contributes its whole `use` with the
  // positional arguments: "quorvel job" + " status <job-id>".
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Every command has at least its help flag.
  if (!disableFlagsInUseLine && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// ---- flag definitions ----

namespace {
// Every typed definition ends here, which keeps names and shorthands unique within one command.
// The returned reference survives later additions because each flag is allocated on its own.
Flag& addFlag(std::vector<std::unique_ptr<Flag>>& flags, const Command& c, const std::string& name, char shorthand,
              FlagValue def, const std::string& usage) {
  if (name.empty() || Parser::FindFlag(c, name)) {
    throw std::logic_error("flag redefined: " + name + " on " + c.CommandPath());
  }
  if (shorthand && Parser::FindShorthand(c, shorthand)) {
    throw std::logic_error(std::string("shorthand redefined: ") + shorthand + " on " + c.CommandPath());
  }
  flags.push_back(std::make_unique<Flag>(name, shorthand, std::move(def), usage));
  return *flags.back();
}
}  // namespace

// The index of the default's alternative becomes the type: an int64_t is alternative 2,
// FlagType::Int. FlagValue and FlagType must therefore keep the same order. Members are
// initialized in declaration order, so type and default_ read def before value_ moves from it.
Flag::Flag(std::string name_, char shorthand_, FlagValue def, std::string usage_)
    : name(std::move(name_)),
      shorthand(shorthand_),
      type(static_cast<FlagType>(def.index())),
      usage(std::move(usage_)),
      default_(def),
      value_(std::move(def)) {}

Flag& Flag::Choices(std::vector<Candidate> values) {
  // Copied before the lambda's capture moves `values` away; the other way round, `choices` would
  // end up empty.
  choices = values;
  return CompleteWith([values = std::move(values)](const Command&, const std::vector<std::string>&) { return values; });
}

// The static type of `def` selects the FlagValue alternative, and through it the flag's type; the
// other typed definitions work the same way.
Flag& Command::StringFlag(const std::string& name, char shorthand, const std::string& def, const std::string& usage) {
  return addFlag(flags_, *this, name, shorthand, def, usage);
}

Flag& Command::StringArrayFlag(const std::string& name, char shorthand, const std::vector<std::string>& def,
                               const std::string& usage) {
  return addFlag(flags_, *this, name, shorthand, def, usage);
}

Flag& Command::IntFlag(const std::string& name, char shorthand, int64_t def, const std::string& usage) {
  return addFlag(flags_, *this, name, shorthand, def, usage);
}

Flag& Command::DoubleFlag(const std::string& name, char shorthand, double def, const std::string& usage) {
  return addFlag(flags_, *this, name, shorthand, def, usage);
}

Flag& Command::BoolFlag(const std::string& name, char shorthand, bool def, const std::string& usage) {
  return addFlag(flags_, *this, name, shorthand, def, usage);
}

Flag& Command::DurationFlag(const std::string& name, char shorthand, std::chrono::nanoseconds def,
                            const std::string& usage) {
  return addFlag(flags_, *this, name, shorthand, def, usage);
}

Flag& Command::StringVar(std::string* target, const std::string& name, char shorthand, const std::string& def,
                         const std::string& usage) {
  Flag& f = StringFlag(name, shorthand, def, usage);
  // Only the pointer is captured, so the target must outlive the last StoreBoundFlags call.
  // Nothing is written to it at definition, not even the default.
  f.store = [target](const Flag& v) { *target = v.Get<std::string>(); };
  return f;
}

Flag& Command::StringArrayVar(std::vector<std::string>* target, const std::string& name, char shorthand,
                              const std::vector<std::string>& def, const std::string& usage) {
  Flag& f = StringArrayFlag(name, shorthand, def, usage);
  f.store = [target](const Flag& v) { *target = v.Get<std::vector<std::string>>(); };
  return f;
}

Flag& Command::IntVar(int64_t* target, const std::string& name, char shorthand, int64_t def,
                      const std::string& usage) {
  Flag& f = IntFlag(name, shorthand, def, usage);
  f.store = [target](const Flag& v) { *target = v.Get<int64_t>(); };
  return f;
}

Flag& Command::DoubleVar(double* target, const std::string& name, char shorthand, double def,
                         const std::string& usage) {
  Flag& f = DoubleFlag(name, shorthand, def, usage);
  f.store = [target](const Flag& v) { *target = v.Get<double>(); };
  return f;
}

Flag& Command::BoolVar(bool* target, const std::string& name, char shorthand, bool def, const std::string& usage) {
  Flag& f = BoolFlag(name, shorthand, def, usage);
  f.store = [target](const Flag& v) { *target = v.Get<bool>(); };
  return f;
}

Flag& Command::DurationVar(std::chrono::nanoseconds* target, const std::string& name, char shorthand,
                           std::chrono::nanoseconds def, const std::string& usage) {
  Flag& f = DurationFlag(name, shorthand, def, usage);
  f.store = [target](const Flag& v) { *target = v.Get<std::chrono::nanoseconds>(); };
  return f;
}

// Flags not given are stored too, which is how defaults reach the option fields. Flags go in
// definition order, so if two share a target, the later one wins.
void Command::StoreBoundFlags() const {
  for (const auto& f : flags_) {
    if (f->store) f->store(*f);
    if (f->changedTarget != nullptr) *f->changedTarget = f->changed;
  }
}

void Command::MarkFlagRequired(const std::string& name) {
  Flag* f = LookupFlag(name);
  if (!f) throw std::logic_error("no such flag to mark required: " + name);
  f->required = true;
}

void Command::MarkFlagsMutuallyExclusive(const std::vector<std::string>& names) {
  // All names are checked before the group is stored, so the flags must be defined first and a bad
  // name leaves the groups as they were.
  for (auto& n : names) {
    if (!LookupFlag(n)) throw std::logic_error("no such flag in exclusive group: " + n);
  }
  exclusiveGroups_.push_back(names);
}

// ---- flag values ----

Flag* Command::LookupFlag(const std::string& name) { return Parser::FindFlag(*this, name); }

const Flag& Command::flagOrDie(const std::string& name) const {
  const Flag* f = Parser::FindFlag(*this, name);
  if (!f) throw std::logic_error("no such flag: " + name + " on " + CommandPath());
  return *f;
}

const std::string& Command::GetString(const std::string& name) const {
  const Flag& f = flagOrDie(name);
  // Reports the flag by name, where std::get would throw a bare bad_variant_access.
  if (f.type != FlagType::String) throw std::logic_error("flag of another type: " + f.name);
  return f.Get<std::string>();
}
bool Command::Changed(const std::string& name) const {
  // An unknown name reads as not given, whereas GetString throws for it.
  const Flag* f = Parser::FindFlag(*this, name);
  return f && f->changed;
}

// ---- help ----

std::string Command::UsageText() const {
  const bool subs = Parser::HasAvailableSubCommands(*this);
  std::string s = "Usage:";
  if (runnable()) s += "\n  " + UseLine();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (subs) {
    size_t pad = kMinNamePadding;
    // Hidden children count towards the width as well, though they get no row.
    for (auto& c : Commands()) pad = std::max(pad, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : Parser::SortedChildren(*this)) {
      // IsAvailable rejects the built-in help command, so it is let in by name.
      if (Parser::IsAvailable(*c) || c->Name() == "help") s += "\n  " + rpad(c->Name(), pad) + " " + c->shortHelp;
    }
  }
  // The help flag appears even before a run has added it.
  std::vector<const Flag*> flags = Parser::VisibleFlagsSorted(*this);
  // Declared outside the block below because `flags` may point to it until flagUsages has run.
  Flag help;
  if (!Parser::FindFlag(*this, "help")) {
    help = helpFlagFor(*this);
    // VisibleFlagsSorted returns the flags ordered by name, so a binary search finds the place
    // that keeps them sorted.
    flags.insert(std::upper_bound(flags.begin(), flags.end(), &help,
                                  [](const Flag* a, const Flag* b) { return a->name < b->name; }),
                 &help);
  }
  if (!flags.empty()) s += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(flags));
  if (subs) s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

std::string Command::HelpText() const {
  std::string s;
  std::string text = trimTrailingSpace(longHelp.empty() ? shortHelp : longHelp);
  if (!(longHelp.empty() && shortHelp.empty())) s = text + "\n\n";
  // Looks at children_ directly, so this test builds nothing. A command with neither a handler nor
  // children gets its description alone.
  if (runnable() || !children_.empty()) s += UsageText();
  return s;
}

// ---- tree queries used by the parser ----

bool Parser::HasAvailableSubCommands(const Command& c) {
  const auto& children = c.Commands();
  // Recurses with IsAvailable down the tree: a group counts only when some visible descendant can
  // run.
  return std::any_of(children.begin(), children.end(), [](auto& ch) { return IsAvailable(*ch); });
}

Command* Parser::HelpCommand(const Command& c) {
  // Only the root carries the built-in help command.
  if (c.parent_) return nullptr;
  Command* h = c.Find("help");
  // A command that merely has the name "help" doesn't qualify without the builtinHelp_ mark.
  return h && h->builtinHelp_ ? h : nullptr;
}

bool Parser::IsAvailable(const Command& c) {
  if (c.hidden) return false;
  if (c.parent_ && HelpCommand(*c.parent_) == &c) return false;
  return c.runnable() || HasAvailableSubCommands(c);
}

std::vector<const Command*> Parser::SortedChildren(const Command& c) {
  std::vector<const Command*> out;
  for (auto& ch : c.Commands()) out.push_back(ch.get());
  // Building is already done by Commands(), so the names compared are those of the built commands.
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Searches this command's own flags only, not its parent's, and finds hidden ones too.
Flag* Parser::FindFlag(const Command& c, std::string_view name) {
  for (auto& f : c.flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* Parser::FindShorthand(const Command& c, char shorthand) {
  // 0 stands for no shorthand; without this check it would match the first flag that has none.
  if (!shorthand) return nullptr;
  for (auto& f : c.flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<const Flag*> Parser::VisibleFlagsSorted(const Command& c) {
  std::vector<const Flag*> out;
  for (auto& f : c.flags_) {
    // Hiding affects only this listing; FindFlag and FindShorthand still return the flag.
    if (!f->hidden) out.push_back(f.get());
  }
  std::stable_sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

}  // namespace quorvel::cli
