/*
 * Generates completion scripts for four shells and answers the queries those scripts send back.
 * Each script runs the program again with the words typed up to the cursor and reads candidate
 * lines followed by a line of directive bits. CompletionReply splits off the unfinished last word,
 * resolves the command from the others, parses their flags, and then takes candidates from one
 * source: a flag's values, flag names, the command's completer or its subcommands.
 * CompletionCommand builds the subcommands that print the filled-in templates. Templates and reply
 * share one line format, so a change to either has to be made in both.
 */
#include "cli/completion.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "base/text.h"
#include "cli/parse.h"

namespace qiv::cli {

namespace {

// The scripts are written once with {{prog}} (the command name the shell
// sees) and {{func}} (the same, usable inside a function name).

constexpr std::string_view kBash = R"(# bash completion for {{prog}}
#
# Load it into the current shell:
#   source <({{prog}} completion bash)

# A word as the command will receive it: the line holds it as typed, with
# its quotes and backslashes, and values are matched, and quoted again,
# unquoted. Only quoting is undone; an expansion ($x) stays as typed and
# nothing is run.
__{{func}}_dequote() {
    local in=$1 c q= i
    REPLY=
    for (( i = 0; i < ${#in}; i++ )); do
        c=${in:i:1}
        if [[ $q == "'" ]]; then
            if [[ $c == "'" ]]; then q=; else REPLY+=$c; fi
        elif [[ $c == '\' ]]; then
            (( i++ ))
            # Within double quotes a backslash quotes only $ ` " and itself.
            if [[ -n $q && ${in:i:1} != [\$\`\"\\] ]]; then REPLY+='\'; fi
            REPLY+=${in:i:1}
        elif [[ $c == '"' ]]; then
            if [[ -n $q ]]; then q=; else q='"'; fi
        elif [[ $c == "'" && -z $q ]]; then
            q="'"
        else
            REPLY+=$c
        fi
    done
}

__{{func}}_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # bash-completion keeps "--flag=value" and "a:b" as single words.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local prog=${words[0]}
    if [[ $prog == "~/"* ]]; then
        prog=$HOME/${prog#"~/"}
    fi

    local -a args=()
    local word
    for word in "${words[@]:1:cword}"; do
        __{{func}}_dequote "$word"
        args+=("$REPLY")
    done
    local out
    out=$("$prog" __complete "${args[@]}" 2>/dev/null) || return 0

    local -a lines=()
    local line
    while IFS= read -r line; do
        lines+=("$line")
    done <<<"$out"

    local directive=0 n=${#lines[@]}
    if (( n > 0 )) && [[ ${lines[n-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset 'lines[n-1]'
    fi
    COMPREPLY=()
    if (( directive & 1 )); then
        return 0
    fi

    # Values may come from the user's own data (names they chose): quoted,
    # so that the line reads each back as one word and runs nothing.
    local value
    for line in "${lines[@]}"; do
        if [[ -n $line ]]; then
            printf -v value '%q' "${line%%$'\t'*}"
            COMPREPLY+=("$value")
        fi
    done
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -F __{{func}}_complete {{prog}}
)";

// The quoted (@) expansion passes an empty last word on as an empty argument, which tells the
// program that a new word begins. Colons in a value are escaped because _describe splits value
// from description at the first bare colon. The closing test separates the two ways of loading:
// autoloaded, the file body is the function's first call and must complete at once; sourced, it
// only registers the function.
constexpr std::string_view kZsh = R"(#compdef {{prog}}
# zsh completion for {{prog}}
#
# Load it into the current shell (completion must be enabled, compinit):
#   source <({{prog}} completion zsh)
# or save it as "_{{func}}" in a directory listed in $fpath.

_{{func}}() {
    local prog=${words[1]}
    if [[ $prog == "~/"* ]]; then
        prog=$HOME/${prog#"~/"}
    fi
    local out
    out=$("$prog" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1

    local -a lines candidates
    lines=("${(@f)out}")
    local directive=0
    if [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    if (( directive & 1 )); then
        return 1
    fi

    local line word
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        word=${line%%$'\t'*}
        word=${word//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            candidates+=("$word:${line#*$'\t'}")
        else
            candidates+=("$word")
        fi
    done

    if (( ${#candidates} )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' candidates -S ''
        else
            _describe -t values 'completions' candidates
        fi
        return
    fi
    if (( directive & 4 )); then
        return 1
    fi
    _files
}

if [[ ${funcstack[1]} == _{{func}} ]]; then
    # Autoloaded from $fpath: this is the function's first call.
    _{{func}} "$@"
elif (( $+functions[compdef] )); then
    compdef _{{func}} {{prog}}
fi
)";

// The work happens in the -n condition: it fills a global list that -a then reads, so the function
// must run before the candidates are expanded. A failing condition disables the rule and its -f,
// which brings file names back. The bits are taken apart with arithmetic: for directive 4, 4 % 2
// is 0 and floor(4 / 4) % 2 is 1, so the condition holds and no files are offered. The earlier
// "complete -e" drops old rules, so loading the script twice does not double them.
constexpr std::string_view kFish = R"(# fish completion for {{prog}}
#
# Load it into the current shell:
#   {{prog}} completion fish | source
# or save it as ~/.config/fish/completions/{{prog}}.fish

function __{{func}}_prepare_completions
    set -g __{{func}}_comp_results
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l prog $tokens[1]
    if string match -q '~/*' -- $prog
        set prog $HOME/(string sub -s 3 -- $prog)
    end
    set -l out ($prog __complete $tokens[2..-1] "$current" 2>/dev/null)

    set -l directive 0
    if set -q out[1]; and string match -qr '^:[0-9]+$' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "$directive % 2") -eq 1
        return 0
    end
    for line in $out
        if test -n "$line"
            set -a __{{func}}_comp_results $line
        end
    end
    # Failing the condition lets fish fall back to its own file completion.
    if not set -q __{{func}}_comp_results[1]; and test (math "floor($directive / 4) % 2") -eq 0
        return 1
    end
    return 0
end

complete -c {{prog}} -e
complete -c {{prog}} -n __{{func}}_prepare_completions -f -a '$__{{func}}_comp_results'
)";

// The @( ) wrappers keep a single output line an array; without them $out[-1] would be the last
// character of a string. A missing description is replaced by the value because CompletionResult
// rejects an empty tooltip. Values with blanks or special characters are put in single quotes with
// inner quotes doubled, so it's becomes 'it''s'.
constexpr std::string_view kPowerShell = R"(# powershell completion for {{prog}}
#
# Load it into the current session:
#   {{prog}} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '{{prog}}' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words up to the cursor; the last one is the word being completed.
    $words = @()
    foreach ($element in $CommandAst.CommandElements) {
        $start = $element.Extent.StartOffset
        if ($start -ge $CursorPosition) { break }
        $text = $element.Extent.Text
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst] -and
            $element.Extent.EndOffset -le $CursorPosition) {
            $text = $element.Value
        } elseif ($element.Extent.EndOffset -gt $CursorPosition) {
            $text = $text.Substring(0, $CursorPosition - $start)
        }
        $words += $text
    }
    if ($WordToComplete -eq '') { $words += '' }

    $program = $words[0]
    $arguments = @()
    if ($words.Count -gt 1) { $arguments = @($words[1..($words.Count - 1)]) }

    # Legacy argument passing drops empty arguments; a literal "" survives it.
    $passing = Get-Variable -Name PSNativeCommandArgumentPassing -ValueOnly -ErrorAction SilentlyContinue
    if ($passing -ne 'Standard' -and $passing -ne 'Windows') {
        $arguments = @($arguments | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }

    $out = @(& $program __complete @arguments 2>$null)

    $directive = 0
    if ($out.Count -gt 0 -and $out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        if ($out.Count -gt 1) { $out = @($out[0..($out.Count - 2)]) } else { $out = @() }
    }
    if (($directive -band 1) -ne 0) { return }

    $results = @()
    foreach ($line in $out) {
        if ($line -eq '') { continue }
        $value, $description = $line -split "`t", 2
        if (-not $description) { $description = $value }
        $text = $value
        if ($text -match '[\s''"`$(){}\[\];,&|@#<>]') {
            $text = "'" + $text.Replace("'", "''") + "'"
        }
        $results += [System.Management.Automation.CompletionResult]::new(
            $text, $value, 'ParameterValue', $description)
    }
    if ($results.Count -eq 0 -and ($directive -band 4) -ne 0) {
        # An empty string keeps PowerShell from offering file names.
        return ''
    }
    $results
}
)";

// Maps each byte that is not a letter, digit or underscore to an underscore: "my-tool" gives
// "my_tool". Names that differ only in such bytes therefore share one function name.
std::string FuncName(std::string_view prog) {
  std::string func(prog);
  for (char& c : func) {
    // The cast matters: isalnum is undefined for negative char values, which bytes above 0x7F can
    // be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return func;
}

// Expands both placeholders in one pass. Inserted text is not scanned again, and other braces,
// such as the shells' own ${...}, are copied byte by byte.
std::string Fill(std::string_view tmpl, std::string_view prog) {
  const std::string func = FuncName(prog);
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.substr(i).starts_with("{{prog}}")) {
      out += prog;
      // Both placeholders are 8 characters long, braces included.
      i += 8;
    } else if (tmpl.substr(i).starts_with("{{func}}")) {
      out += func;
      i += 8;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

// Without a newline, find returns npos and substr keeps the whole string.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Offers the visible flags whose long or short form begins with the word. With a flag "json" of
// shorthand j, "-" yields both --json and -j, while "--" yields just the long form.
std::vector<Candidate> FlagCandidates(const Command& cmd, std::string_view word) {
  std::vector<Flag*> flags = cmd.LocalFlags();
  const auto inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  // The two lists are each sorted on their own, so the joined list needs sorting again.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<Candidate> out;
  for (const Flag* f : flags) {
    // A flag already given is not offered again, unless it collects values.
    if (f->changed() && f->type() != FlagType::kStringList) continue;
    const std::string long_form = "--" + f->name();
    if (long_form.starts_with(word)) out.push_back({long_form, f->usage()});
    if (f->shorthand() != 0) {
      const std::string short_form = std::string("-") + f->shorthand();
      if (short_form.starts_with(word)) out.push_back({short_form, f->usage()});
    }
  }
  return out;
}

// Text a shell reads back as one line and may print as it lists choices:
// a control character would end the line or act on the terminal.
bool Printable(std::string_view s) {
  // Tab is below 0x20 as well, so an accepted value cannot be split at the wrong place by a
  // script. Bytes from 0x80 up pass, which keeps UTF-8 text usable.
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// The values a flag's completer offers for `typed`, each after `prefix`
// (such as "--to="). A list completes its last comma-separated item, each
// value written as that item would be read back.
std::vector<Candidate> ValueCandidates(const Flag& f, std::string_view prefix, std::string_view typed) {
  // For a list flag, prefix "--to=" and typed "a,b" make the head "--to=a," and leave "b" to
  // match. A value "bob" is then offered as "--to=a,bob", because the shell replaces the whole
  // word and not just its last item.
  std::string head(prefix);
  if (f.type() == FlagType::kStringList) {
    const auto comma = typed.rfind(',');
    if (comma != std::string_view::npos) {
      head += typed.substr(0, comma + 1);
      typed.remove_prefix(comma + 1);
    }
  }
  std::vector<Candidate> out;
  // The completer is called unchecked, so callers must first make sure that the flag has one.
  for (const std::string& v : f.completer()()) {
    // The match is made on the written form: a list value x,y becomes "x,y" with its quotes, and
    // so matches a word that starts with a quote.
    const std::string item = f.type() == FlagType::kStringList ? WriteCSVRecord({v}) : v;
    if (!v.empty() && item.starts_with(typed)) out.push_back({head + item, ""});
  }
  return out;
}

}  // namespace

std::string CompletionScript(Shell shell, std::string_view program) {
  switch (shell) {
    case Shell::kBash: return Fill(kBash, program);
    case Shell::kZsh: return Fill(kZsh, program);
    case Shell::kFish: return Fill(kFish, program);
    case Shell::kPowerShell: return Fill(kPowerShell, program);
  }
  // Reached only with a Shell value outside the enumeration.
  return {};
}

namespace internal {

// Builds the whole reply for one query. If the words are "get" and "--js", and "get" resolves to a
// command that inherits a visible, unset flag "json", the reply is the line --json with a tab and
// its usage, then ":4".
std::string CompletionReply(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> before = words;
  std::string word;
  // With no words at all, the word stays empty and the command is resolved from an empty list.
  if (!before.empty()) {
    word = std::move(before.back());
    before.pop_back();
  }
  // The command has to be known before flags are parsed, since it decides which flags are
  // accepted.
  const auto found = internal::Resolve(root, before);
  Command& cmd = *found.cmd;
  // Flag errors earlier on the line are the user's to see when running it;
  // completion works with what parsed.
  const auto parsed = internal::ParseFlags(cmd, found.rest);

  std::vector<Candidate> candidates;
  // File names are off unless a branch below turns them on, which happens for a string flag
  // without a completer and for a runnable command with room for more arguments.
  int directive = kCompleteNoFiles;
  // This test comes first because a word after a flag that still waits for its value is that
  // value, even when it starts with a dash.
  if (parsed.pending != nullptr) {
    if (parsed.pending->completer()) {
      candidates = ValueCandidates(*parsed.pending, "", word);
    } else if (parsed.pending->type() == FlagType::kString) {
      directive = 0;  // a flag's value: a string may well be a file name
    }
  } else if (!parsed.saw_terminator && word.starts_with("-")) {
    // In "--to=al" the sign is at index 4, so the name is the 2 characters from index 2, the
    // prefix is "--to=" and the typed value is "al".
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      candidates = FlagCandidates(cmd, word);
    } else if (word.starts_with("--")) {
      // An unknown flag, or one without a completer, leaves the list empty and the directive at 4,
      // so the shell offers nothing.
      const Flag* f = cmd.LookupFlag(std::string_view(word).substr(2, eq - 2));
      if (f != nullptr && f->completer())
        candidates = ValueCandidates(*f, std::string_view(word).substr(0, eq + 1), std::string_view(word).substr(eq + 1));
    }
  } else if (cmd.arg_completer()) {
    // Results are filtered by the typed word here, so a completer may return its full list. A
    // command with a completer does not get its subcommands offered, as this branch comes before
    // theirs.
    for (auto& c : cmd.arg_completer()(cmd, parsed.positional, word)) {
      if (c.value.starts_with(word)) candidates.push_back(std::move(c));
    }
  } else if (parsed.positional.empty() &&
             std::any_of(cmd.commands().begin(), cmd.commands().end(), [](const auto& c) { return !c->hidden(); })) {
    // Subcommands are offered just for the first positional word. A command whose children are all
    // hidden skips this branch and is treated like one without children.
    std::vector<const Command*> subs;
    for (const auto& c : cmd.commands()) {
      if (!c->hidden() && c->Name().starts_with(word)) subs.push_back(c.get());
    }
    std::sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* c : subs) candidates.push_back({std::string(c->Name()), c->short_desc()});
  } else if (cmd.Runnable()) {
    // A command without a rule takes any number of arguments. With ExactArgs(1), files are offered
    // while no argument has been typed (0 < 1) and no longer once one has (1 < 1 fails).
    const ArgRule rule = cmd.arg_rule().value_or(AnyArgs());
    if (rule.max < 0 || static_cast<int>(parsed.positional.size()) < rule.max) directive = 0;
  }

  std::string reply;
  for (const auto& c : candidates) {
    // A value with control characters is dropped and not escaped, since the escaped text would be
    // a different value on the command line.
    if (!Printable(c.value)) continue;
    reply += c.value;
    // The first line is cut out before escaping; afterwards the newline could no longer be found.
    // The tab is written only when a description follows it.
    if (const std::string desc = FirstLine(c.description); !desc.empty()) reply += "\t" + base::EscapeControls(desc);
    reply += "\n";
  }
  // The directive line is sent even without candidates, so an empty result is ":4" or ":0" and
  // still tells the shell whether to offer files.
  return reply + ":" + std::to_string(directive) + "\n";
}

}  // namespace internal

// The program name given here goes into the help texts only; the scripts themselves are filled in
// when a subcommand runs.
Command CompletionCommand(std::string_view program) {
  const std::string prog(program);
  Command completion("completion", "Generate the autocompletion script for the specified shell");
  completion.SetLong("Generate the autocompletion script for " + prog +
                     " for the specified shell.\nEach shell's subcommand tells how to load its script.");

  struct Entry {
    const char* name;
    Shell shell;
    std::string how;
  };
  // The zsh text names the file with FuncName because autoloading from $fpath needs the file name
  // to equal the function name, and the script defines its function with the same mapping.
  const Entry entries[] = {
      {"bash", Shell::kBash,
       "To load completions in the current shell:\n\n\tsource <(" + prog +
           " completion bash)\n\nTo load them in every new shell, add that line to ~/.bashrc.\n"},
      {"zsh", Shell::kZsh,
       "Shell completion must be enabled; if it is not, add this line to ~/.zshrc once:\n\n"
       "\tautoload -U compinit; compinit\n\nTo load completions in the current shell:\n\n\tsource <(" +
           prog + " completion zsh)\n\nTo load them in every new shell, save the script in a directory on $fpath:\n\n\t" +
           prog + " completion zsh > \"${fpath[1]}/_" + FuncName(prog) + "\"\n"},
      {"fish", Shell::kFish,
       "To load completions in the current shell:\n\n\t" + prog +
           " completion fish | source\n\nTo load them in every new shell:\n\n\t" + prog +
           " completion fish > ~/.config/fish/completions/" + prog + ".fish\n"},
      {"powershell", Shell::kPowerShell,
       "To load completions in the current session:\n\n\t" + prog +
           " completion powershell | Out-String | Invoke-Expression\n\nTo load them in every new session, "
           "add that line to your PowerShell profile.\n"},
  };
  for (const auto& e : entries) {
    Command sub(e.name, std::string("Generate the autocompletion script for ") + e.name);
    sub.SetLong(std::string("Generate the autocompletion script for the ") + e.name + " shell.\n\n" + e.how);
    sub.SetArgs(ExactArgs(0));
    // The shell is captured by value because the entries are gone once this function returns, long
    // before the action runs.
    sub.SetAction([shell = e.shell](Command& self, const std::vector<std::string>&) -> base::Status {
      // The name is read from the root at run time, so the script fits the tree that the command
      // was added to.
      self.out() << CompletionScript(shell, self.Root().Name());
      return {};
    });
    // The child is moved into the tree, so it must be fully set up before this call.
    completion.AddCommand(std::move(sub));
  }
  return completion;
}

}  // namespace qiv::cli
