// Shell completion: the `completion` command that prints a script for bash,
// zsh, fish or PowerShell, and the hidden `__complete` command that those
// scripts run on every TAB. The scripts stay small and generic: the tree
// itself answers which command and flag names fit the word being completed,
// as candidate lines ("name<TAB>description") and a last line ":<directive>".
#include <string_view>

#include "cli/internal.h"
#include "util/strings.h"

namespace quorvel::cli {
namespace {

// Replaces every "@P@" (program name) and "@F@" (program name usable in
// function names) and "@C@" (the protocol command) in a script template.
std::string fill(std::string_view tmpl, const std::string& prog, const std::string& fn, const std::string& cmd) {
  // Text put in for a placeholder is not scanned again, so a program name holding "@" cannot start
  // another replacement.
  std::string out;
  for (size_t i = 0; i < tmpl.size(); i++) {
    // The bound i + 2 < size keeps the lookahead inside the template. An "@" that opens no known
    // placeholder is copied alone and the scan moves on by one, so shell text such as "$@" or
    // "[@]" comes through unchanged.
    if (tmpl[i] == '@' && i + 2 < tmpl.size() && tmpl[i + 2] == '@') {
      char k = tmpl[i + 1];
      if (k == 'P' || k == 'F' || k == 'C') {
        out += k == 'P' ? prog : k == 'F' ? fn : cmd;
        // Together with the loop's own increment this steps over all three characters of the
        // placeholder.
        i += 2;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

// The raw literal runs until the sequence )SH", which the script text must therefore not contain.
// The program is called by words[0], the name the user typed, and its stderr is dropped because
// RunComplete writes a closing remark there. The script cuts descriptions off at the tab itself,
// so the no-description command changes nothing in what bash shows. File names come from `complete
// -o default`: they appear when COMPREPLY stays empty, unless bit 4 switches that option off for
// this one completion.
constexpr std::string_view kBashScript =
    R"SH(# bash completion for @P@                               -*- shell-script -*-
#
# Candidates come from `@P@ @C@ <words before the cursor> <current word>`:
# one per line, an optional description after a tab, and a last line
# ":<directive>" (1 error, 2 no space after the word, 4 no file names).

__start_@F@() {
    local cur words cword
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # bash-completion keeps "--flag=value" and "a:b" in one word.
        _get_comp_words_by_ref -n =: cur words cword
    else
        # Readline split the line at "=" and ":" too (COMP_WORDBREAKS): join
        # the pieces that nothing separates in the line back into one word.
        local i w rest=${COMP_LINE:0:COMP_POINT}
        words=()
        for (( i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++ )); do
            w=${COMP_WORDS[i]}
            if (( i > 0 )) && [[ $rest != [[:space:]]* ]] &&
                { [[ $w == [=:]* ]] || [[ ${words[${#words[@]}-1]} == *[=:] ]]; }; then
                words[${#words[@]}-1]+=$w
            else
                words+=("$w")
            fi
            rest=${rest#"${rest%%[![:space:]]*}"}
            rest=${rest#"$w"}
        done
        cword=$(( ${#words[@]} - 1 ))
        cur=${words[cword]}
    fi

    local out
    out=$("${words[0]}" @C@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)

    local directive=0 last=${out##*$'\n'}
    if [[ $last == :* ]]; then
        directive=${last#:}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=; fi
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    if (( directive & 1 )); then
        return 0
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi

    local line
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$out"

    # Readline replaces only what follows the last "=" or ":" of the word
    # (where those break words, as by default), so candidates lose what the
    # word already holds up to there: "--model=kr" gets "krea-2" (not
    # "--model=krea-2" after "--model="), "16:" gets "9".
    local breaks=
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
    if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
        local kept=${cur%"${cur##*["$breaks"]}"} k
        for k in "${!COMPREPLY[@]}"; do
            COMPREPLY[k]=${COMPREPLY[k]#"$kept"}
        done
    fi
    # No candidates and no directive against it: readline completes file names.
    return 0
}

complete -o default -F __start_@F@ @P@
)SH";

// In zsh the words array starts at 1, so words[1] is the program and words[2,CURRENT-1] are the
// finished words; the quoted (@) form keeps empty ones. _describe splits an entry at its first
// bare colon, hence the escaping: a candidate "16:9" is passed as "16\:9", and only the colon
// added before the description separates. With no candidates left, _files runs unless bit 4 is
// set.
constexpr std::string_view kZshScript = R"SH(#compdef @P@
compdef _@F@ @P@

# zsh completion for @P@.
# Candidates come from `@P@ @C@ <words before the cursor> <current word>`:
# one per line, an optional description after a tab, and a last line
# ":<directive>" (1 error, 2 no space after the word, 4 no file names).

_@F@() {
    local out last line name desc directive=0
    local -a lines completions args
    args=("${(@)words[2,CURRENT-1]}")
    out=$("${words[1]}" @C@ "${args[@]}" "${words[CURRENT]}" 2>/dev/null)
    lines=("${(@f)out}")
    last=${lines[-1]}
    if [[ $last == :* ]]; then
        directive=${last#:}
        lines[-1]=()
    fi
    [[ $directive == <-> ]] || directive=0
    if (( directive & 1 )); then
        return 1
    fi

    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            completions+=("$name:$desc")
        else
            completions+=("$name")
        fi
    done

    if (( ${#completions} )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' completions -S ''
        else
            _describe -t values 'completions' completions
        fi
        return
    fi
    if (( ! (directive & 4) )); then
        _files
    fi
}

# Run when autoloaded from $fpath; only define the function when sourced.
if [[ "${funcstack[1]}" == "_@F@" ]]; then
    _@F@ "$@"
fi
)SH";

// Registered with -f, so fish offers no file names by itself; the function calls
// __fish_complete_path when it printed nothing and bit 4 is clear. The bits are tested by
// arithmetic: directive 4 gives 4 / 4 % 2 = 1, directive 0 gives 0. Lines are printed whole,
// because fish itself reads what follows the tab as the description. The `complete -e` line first
// erases earlier entries for the program, so loading the script again does not pile them up.
constexpr std::string_view kFishScript = R"SH(# fish completion for @P@
#
# Candidates come from `@P@ @C@ <words before the cursor> <current word>`:
# one per line, an optional description after a tab, and a last line
# ":<directive>" (1 error, 2 no space after the word, 4 no file names).

function __@F@_perform_completion
    set -l tokens (commandline -opc)
    set -l prog $tokens[1]
    set -e tokens[1]
    set -l current (commandline -ct)
    set -l out ($prog @C@ $tokens "$current" 2>/dev/null)

    set -l directive 0
    if test (count $out) -gt 0; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math --scale=0 "$directive % 2") -eq 1
        return
    end

    set -l found 0
    for line in $out
        test -n "$line"; or continue
        printf '%s\n' $line
        set found 1
    end
    if test $found -eq 0; and test (math --scale=0 "$directive / 4 % 2") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @P@ -e
complete -c @P@ -f -a '(__@F@_perform_completion)'
)SH";

// For "prog run fo" the elements before the cursor are prog, run and fo; the last one is taken off
// $Rest because it is also $WordToComplete and is passed separately. When the cursor stands after
// a space, $WordToComplete is empty and nothing is taken off. The @(...) wrappers keep single
// results as arrays, so Count and the index -1 work on them. The tooltip falls back to the name
// because CompletionResult does not accept an empty one.
constexpr std::string_view kPowerShellScript = R"SH(# powershell completion for @P@
#
# Candidates come from `@P@ @C@ <words before the cursor> <current word>`:
# one per line, an optional description after a tab, and a last line
# ":<directive>" (1 error, 2 no space after the word, 4 no file names).

Register-ArgumentCompleter -Native -CommandName '@P@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the word being completed is passed last,
    # even when it is empty.
    $Words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $Program = $Words[0]
    $Rest = @()
    if ($Words.Count -gt 1) { $Rest = @($Words[1..($Words.Count - 1)]) }
    if ($WordToComplete -ne '' -and $Rest.Count -gt 0) {
        if ($Rest.Count -gt 1) { $Rest = @($Rest[0..($Rest.Count - 2)]) } else { $Rest = @() }
    }

    # Before 7.3 PowerShell drops empty arguments to programs unless quoted.
    $Current = $WordToComplete
    if ($Current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $Current = '""' }
    $Out = @(& $Program @C@ @Rest $Current 2>$null)
    if ($Out.Count -eq 0) { return }

    $Directive = 0
    if ($Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        if ($Out.Count -gt 1) { $Out = @($Out[0..($Out.Count - 2)]) } else { $Out = @() }
    }
    if (($Directive -band 1) -ne 0) { return }

    $Results = @()
    foreach ($Line in $Out) {
        if ($Line -eq '') { continue }
        $Parts = $Line -split "`t", 2
        $Name = $Parts[0]
        $Desc = $Name
        if ($Parts.Count -gt 1 -and $Parts[1] -ne '') { $Desc = $Parts[1] }
        $Results += [System.Management.Automation.CompletionResult]::new($Name, $Name, 'ParameterValue', $Desc)
    }
    if ($Results.Count -eq 0 -and ($Directive -band 4) -ne 0) {
        # An empty string keeps PowerShell from completing file names.
        return ''
    }
    $Results
}
)SH";

// Maps a program name to one usable inside shell function names: "my-tool" gives "my_tool". Names
// that differ only in replaced characters, such as "a-b" and "a_b", end up the same. A leading
// digit does no harm, since the templates put an underscore in front of @F@.
std::string functionName(const std::string& prog) {
  std::string out;
  for (char c : prog) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// The pointers and the view refer to string literals, which live as long as the program, so a
// Shell can be copied freely into a callback that runs later.
struct Shell {
  const char* name;
  std::string_view script;
  const char* install;  // how to load it, for the long help
};

// Builds the subcommand for one shell. It is called through the lazy factory set up in
// NewCompletionCommand, so a shell's help text is filled in only once its command is needed.
std::unique_ptr<Command> shellCommand(const Shell& sh, const std::string& prog) {
  auto cmd = std::make_unique<Command>(sh.name, std::string("Generate the autocompletion script for ") + sh.name,
                                       Args::NoArgs());
  // The protocol command is passed as "" because the install texts use only @P@.
  cmd->longHelp = fill(sh.install, prog, functionName(prog), "");
  cmd->disableFlagsInUseLine = true;
  cmd->BoolFlag("no-descriptions", 0, false, "disable completion descriptions");
  // The callback outlives this call, so it captures a copy of the view and not the reference sh.
  std::string_view script = sh.script;
  Parser::SetBuiltin(*cmd, [script](Command& c, const std::vector<std::string>&, std::string& out, std::string&) {
    // Two steps up from the shell's command: past `completion` to the root. The lookup relies on
    // this exact depth in the tree.
    const std::string p = c.Parent()->Parent()->Name();
    // The choice about descriptions is fixed in the printed script through the protocol command it
    // will call; the script itself has no switch for it.
    out += fill(script, p, functionName(p),
                c.LookupFlag("no-descriptions")->Get<bool>() ? kCompleteNoDescCmd : kCompleteCmd);
  });
  return cmd;
}

// ---- the __complete protocol ----

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// True when at least one character follows the dashes: "-n" and "--name" are flags, while "-" and
// "--" are not.
bool isFlagArg(const std::string& a) {
  return (a.size() >= 3 && a[0] == '-' && a[1] == '-') || (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

// Offers the long and the short form separately, each if it begins with the typed word: "-"
// matches both forms, "--" only the long one, and an empty word both.
void addFlagNames(const Flag& f, const std::string& toComplete, std::vector<std::string>& out) {
  if (f.hidden) return;
  // Only the first line of the usage text is used, since a line feed would end the candidate in
  // the protocol.
  const std::string desc = "\t" + firstLine(f.usage);
  if (util::HasPrefix("--" + f.name, toComplete)) out.push_back("--" + f.name + desc);
  if (f.shorthand && util::HasPrefix(std::string("-") + f.shorthand, toComplete)) {
    out.push_back(std::string("-") + f.shorthand + desc);
  }
}

// A description as one line of the protocol: control characters (a tab
// or a line feed would split the candidate) become spaces.
std::string oneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    // The cast matters where char is signed: without it the bytes of a UTF-8 sequence, 0x80 and
    // up, would compare as negative and be turned into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// The values that begin with typed, each written after lead ("--flag=" or
// nothing). A value holding a control character cannot travel through the
// protocol and is left out.
void addValues(const std::vector<Candidate>& values, const std::string& typed, const std::string& lead,
               std::vector<std::string>& out) {
  for (const Candidate& c : values) {
    // Comparing a value with its oneLine form finds control characters: any difference means one
    // was replaced. A description is merely cleaned, but a changed value would be a different
    // value.
    if (c.value.empty() || !util::HasPrefix(c.value, typed) || oneLine(c.value) != c.value) continue;
    // With lead "--model=" and typed "kr", the value "krea-2" becomes "--model=krea-2", the whole
    // word as the shell sees it.
    std::string line = lead + c.value;
    if (!c.description.empty()) line += "\t" + oneLine(c.description);
    out.push_back(std::move(line));
  }
}

// Relies on ParseFlags having run on c for this command line, since that is what marks the flags
// already given as changed.
std::vector<std::string> requiredFlagNames(const Command& c, const std::string& toComplete) {
  std::vector<std::string> out;
  for (const Flag* f : Parser::VisibleFlagsSorted(c)) {
    if (f->required && !f->changed) addFlagNames(*f, toComplete, out);
  }
  return out;
}

// The candidates for the last of args (the word under the cursor) and the
// directive for the shell.
int complete(Command& root, const std::vector<std::string>& args, std::vector<std::string>& out) {
  // The scripts pass the current word even when it is empty, so args is normally not empty. The
  // checks here keep a bare protocol command from reading back() or end() - 1 of an empty vector.
  const std::string toComplete = args.empty() ? "" : args.back();
  const std::vector<std::string> before(args.begin(), args.empty() ? args.end() : args.end() - 1);
  // Only the finished words choose the command. With the half-typed word included, a prefix such
  // as "comp" would be refused as an unknown command.
  FindResult found = Parser::Find(root, before);
  // Returning 0 without candidates tells the shell to go on with its own default, file names. The
  // other early returns of 0 below have the same effect.
  if (!found.error.empty()) return 0;
  Command& cmd = *found.cmd;

  // A flag value: "--flag=<value>", or the word after a flag that takes a
  // value. A flag without a completer leaves the shell to complete file names.
  const Flag* valueFlag = nullptr;
  std::string typedValue, lead;
  // A copy, because a flag still waiting for its value may have to be taken off before parsing.
  std::vector<std::string> flagArgs = found.args;
  const size_t eq = toComplete.find('=');
  if (util::HasPrefix(toComplete, "--") && eq != std::string::npos) {
    // For "--model=kr" eq is 7, so the name is the 5 characters after the dashes, "model"; lead
    // becomes "--model=" and typedValue "kr".
    valueFlag = Parser::FindFlag(cmd, std::string_view(toComplete).substr(2, eq - 2));
    if (!valueFlag) return 0;
    lead = toComplete.substr(0, eq + 1);
    typedValue = toComplete.substr(eq + 1);
  } else if (util::HasPrefix(toComplete, "-") && eq != std::string::npos) {
    // A shorthand written with "=", such as "-n=va", gets no candidates from here.
    return 0;
  } else if (!found.args.empty() && !util::HasPrefix(toComplete, "-")) {
    const std::string& prev = found.args.back();
    if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
      // In a group like "-vn" it is the last letter that can take the next word as its value,
      // hence prev.back().
      const Flag* f = util::HasPrefix(prev, "--") ? Parser::FindFlag(cmd, std::string_view(prev).substr(2))
                                                   : Parser::FindShorthand(cmd, prev.back());
      if (!f) return 0;
      // A Bool flag does not consume the next word, so that word is completed as an ordinary
      // argument further down.
      if (f->type != FlagType::Bool) {
        valueFlag = f;
        typedValue = toComplete;
        // Left in place, the flag would make ParseFlags fail with "flag needs an argument", as its
        // value is exactly the word being typed.
        flagArgs.pop_back();
      }
    }
  }
  if (valueFlag) {
    if (!valueFlag->completeValues) return 0;
    // Parsing does two things for the completer: it gathers the positional arguments, and it
    // stores the flags typed so far in cmd, where the completer can read them.
    ParseResult typed = Parser::ParseFlags(cmd, flagArgs);
    if (!typed.error.empty()) return 0;
    addValues(valueFlag->completeValues(cmd, typed.positional), typedValue, lead, out);
    // Holds even when no value matched: the flag's values are known, so file names would only
    // mislead.
    return kCompNoFileComp;
  }

  // Fills the changed marks of cmd's flags, on which everything below depends. It fails, for
  // example, on an unknown flag among the earlier words.
  ParseResult parsed = Parser::ParseFlags(cmd, found.args);
  if (!parsed.error.empty()) return 0;

  // After "--" a word with a leading dash is a plain argument, so no flag names are offered for
  // it.
  if (!parsed.sawDash && util::HasPrefix(toComplete, "-")) {
    // Flags not yet given (lists may repeat); required ones first, alone.
    out = requiredFlagNames(cmd, toComplete);
    // While a required flag that fits the word is still missing, the optional ones stay out; they
    // appear once nothing required matches.
    if (out.empty()) {
      for (const Flag* f : Parser::VisibleFlagsSorted(cmd)) {
        if (!f->changed || f->type == FlagType::StringArray) addFlagNames(*f, toComplete, out);
      }
    }
    return kCompNoFileComp;
  }

  // `help <command path>`: the names below the path typed so far.
  if (&cmd == Parser::HelpCommand(root)) {
    FindResult topic = Parser::Find(root, parsed.positional);
    // Each word of the path must have been consumed as a command name. For "help completion ba"
    // the path is "completion" and the names below it that begin with "ba" are offered; a leftover
    // word gives an empty list.
    if (topic.error.empty() && topic.args.empty()) {
      for (const Command* c : Parser::SortedChildren(*topic.cmd)) {
        if (Parser::IsAvailable(*c) && util::HasPrefix(c->Name(), toComplete)) {
          out.push_back(c->Name() + "\t" + firstLine(c->shortHelp));
        }
      }
    }
    return kCompNoFileComp;
  }

  int directive = 0;
  bool anyFlag = false;
  for (auto& f : cmd.Flags()) anyFlag = anyFlag || f->changed;
  // Subcommand names are offered only while cmd has neither an argument nor a flag set, since
  // parsing has already marked the flags.
  if (parsed.positional.empty() && !anyFlag) {
    for (const Command* c : Parser::SortedChildren(cmd)) {
      // The help command is let through even where IsAvailable turns it down.
      if (!Parser::IsAvailable(*c) && c != Parser::HelpCommand(cmd)) continue;
      if (util::HasPrefix(c->Name(), toComplete)) out.push_back(c->Name() + "\t" + firstLine(c->shortHelp));
      // Set before it is known whether the name matches: a command with subcommands to offer does
      // not fall back to file names just because the typed word fits none of them.
      directive = kCompNoFileComp;
    }
  }
  if (!parsed.sawDash) {
    // In effect this adds something only for an empty word: flag names start with a dash, and a
    // word starting with a dash has already returned above.
    for (auto& s : requiredFlagNames(cmd, toComplete)) out.push_back(s);
  }
  // No file names where the command takes no further argument, nor where
  // it knows the values its argument takes.
  const size_t n = parsed.positional.size();
  const auto limit = static_cast<size_t>(cmd.args.n);
  if (cmd.args.rule == ArgRule::None ||
      ((cmd.args.rule == ArgRule::Exactly || cmd.args.rule == ArgRule::AtMost) && n >= limit)) {
    directive = kCompNoFileComp;
  } else if (cmd.completeArgs && (parsed.sawDash || !util::HasPrefix(toComplete, "-"))) {
    // The completer receives the arguments already typed, so it can answer according to the
    // position or leave out values already used.
    addValues(cmd.completeArgs(cmd, parsed.positional), toComplete, "", out);
    directive = kCompNoFileComp;
  }
  return directive;
}

// Spells out the bits for the remark on stderr: no bits give the Default name, several bits are
// joined with ", " in the order tested here.
std::string directiveName(int d) {
  if (d == 0) return "ShellCompDirectiveDefault";
  std::vector<std::string> names;
  if (d & kCompError) names.push_back("ShellCompDirectiveError");
  if (d & kCompNoSpace) names.push_back("ShellCompDirectiveNoSpace");
  if (d & kCompNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
  return util::Join(names, ", ");
}

}  // namespace

std::unique_ptr<Command> NewCompletionCommand(const Command& root) {
  const std::string prog = root.Name();
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell",
                                Args::NoArgs());
  completion->longHelp = "Generate the autocompletion script for " + prog +
                         " for the specified shell.\n"
                         "See each sub-command's help for details on how to use the generated script.\n";
  // The texts still hold their placeholders; shellCommand fills them in when a command is built.
  const Shell shells[] = {
      {"bash", kBashScript,
       "Generate the autocompletion script for the bash shell.\n\n"
       "The script uses the 'bash-completion' package when it is installed.\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(@P@ completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@P@ completion bash > /etc/bash_completion.d/@P@\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"zsh", kZshScript,
       "Generate the autocompletion script for the zsh shell.\n\n"
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it.  You can execute the following once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(@P@ completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@P@ completion zsh > \"${fpath[1]}/_@P@\"\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"fish", kFishScript,
       "Generate the autocompletion script for the fish shell.\n\n"
       "To load completions in your current shell session:\n\n"
       "\t@P@ completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@P@ completion fish > ~/.config/fish/completions/@P@.fish\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"powershell", kPowerShellScript,
       "Generate the autocompletion script for powershell.\n\n"
       "To load completions in your current shell session:\n\n"
       "\t@P@ completion powershell | Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, add the output of the above command\n"
       "to your powershell profile.\n"},
  };
  // Both captures are copies: the factory may run long after this function has returned, when
  // shells and the local prog no longer exist.
  for (const Shell& sh : shells) completion->AddLazyCommand(sh.name, [sh, prog] { return shellCommand(sh, prog); });
  return completion;
}

// Expects a tree that has been through Parser::Prepare, as Execute arranges; otherwise flag marks
// from an earlier run would be taken for flags on this command line.
void RunComplete(Command& root, const std::vector<std::string>& args, bool withDescriptions, std::string& out,
                 std::string& err) {
  std::vector<std::string> candidates;
  int directive = complete(root, args, candidates);
  for (const std::string& c : candidates) {
    // Cuts at the tab that starts the description; without a tab find gives npos and the candidate
    // stays whole.
    out += withDescriptions ? c : c.substr(0, c.find('\t'));
    out += '\n';
  }
  // Written even when there are no candidates, because the scripts look for the directive in the
  // last line, then remove it from the list.
  out += ":" + std::to_string(directive) + "\n";
  err += "Completion ended with directive: " + directiveName(directive) + "\n";
}

}  // namespace quorvel::cli
