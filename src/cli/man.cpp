/*
 * Turns a command tree into roff manual pages and writes them to a directory. WriteManPages gets
 * the whole list from ManPages, which walks the tree through Collect and has ManPageOf build one
 * page per command. ManPageOf appends its sections to one string in a fixed order, and the
 * optional ones appear only when they have content. Names and descriptions pass through Esc on the
 * way in, while macros, font changes and the section number are written raw. No state is kept
 * between pages.
 */
#include "cli/man.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "cli/parse.h"

namespace qiv::cli {

namespace {

// Text as roff reads it literally: backslashes and the characters roff
// would turn into typographic ones are escaped, and a line may not start
// with a control character.
std::string Esc(std::string_view s) {
  std::string out;
  bool line_start = true;
  for (const char c : s) {
    // The zero-width \& hides the control character, so ".x" becomes "\&.x" and prints as text
    // instead of running as a macro. The start of the string counts as a line start too.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '`': out += "\\(ga"; break;
      case '"': out += "\\(dq"; break;
      default: out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string Bold(std::string_view s) { return "\\fB" + Esc(s) + "\\fR"; }

// "tool get" gives "tool-get". The page title, the file name and the references in other pages all
// come from here, so they keep matching.
std::string PageName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// The pointers are borrowed from `cmd`. Collect descends through this list, so hiding a command
// also drops the pages of everything below it.
std::vector<const Command*> Visible(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.commands()) {
    if (!c->hidden()) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Paragraphs are separated by blank lines; roff wants a macro there, never
// an empty line. Indented lines (commands to type) are kept as they are.
std::string Paragraphs(std::string_view text) {
  std::string out;
  bool pending_break = false;
  bool literal = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (Blank(line)) {
      // Blank lines only note a break, written once when more text follows. Leading and trailing
      // ones thus leave nothing, and several in a row make one .PP.
      pending_break = !out.empty();
      continue;
    }
    const bool indented = line.front() == ' ' || line.front() == '\t';
    // An open block is closed before .PP is written. A blank line between two indented lines
    // therefore ends one block and starts another.
    if (literal && (!indented || pending_break)) {
      out += ".fi\n.RE\n";
      literal = false;
    }
    if (pending_break) out += ".PP\n";
    pending_break = false;
    if (indented && !literal) {
      out += ".RS 4\n.nf\n";
      literal = true;
    }
    if (indented) {
      // All leading blanks go, since .RS 4 supplies the indent.
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      std::string plain(line);
      std::replace(plain.begin(), plain.end(), '\t', ' ');
      out += Esc(plain) + "\n";
    } else {
      out += Esc(line) + "\n";
    }
  }
  if (literal) out += ".fi\n.RE\n";
  return out;
}

std::string FlagItems(const std::vector<Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    out += ".TP\n";
    if (f->shorthand() != 0) out += Bold(std::string("-") + f->shorthand()) + ", ";
    out += Bold("--" + f->name());
    // A bool has no type name, so it shows as "--all" where a string flag shows as "--out string".
    if (!f->TypeName().empty()) out += " \\fI" + Esc(f->TypeName()) + "\\fR";
    out += "\n" + Esc(internal::FlagHelp(*f)) + "\n";
  }
  return out;
}

// .BR alternates bold and roman and joins its arguments without a space, so "tool-get" and "(1)"
// print as "tool-get(1)".
std::string Ref(const Command& cmd, const ManOptions& opts) {
  return ".BR " + Esc(PageName(cmd)) + " (" + opts.section + ")";
}

void Collect(const Command& cmd, const ManOptions& opts, std::vector<ManPage>& out) {
  out.push_back(ManPageOf(cmd, opts));
  for (const Command* c : Visible(cmd)) Collect(*c, opts, out);
}

}  // namespace

ManPage ManPageOf(const Command& cmd, const ManOptions& opts) {
  const Command* root = &cmd;
  while (root->parent() != nullptr) root = root->parent();
  std::string source = opts.source;
  if (source.empty()) source = std::string(root->Name()) + (root->version().empty() ? "" : " " + root->version());
  const std::string name = PageName(cmd);
  const auto subs = Visible(cmd);

  std::string t;
  // The date as given: a man reader parses it, and an escaped hyphen is not one.
  std::string date = opts.date;
  // A quote would end the .TH argument early, a newline would end the macro line and a backslash
  // would start an escape.
  std::erase_if(date, [](char c) { return c == '"' || c == '\\' || c == '\n'; });
  // Upper-casing comes before Esc, because afterwards it would also change the letters of escapes
  // such as \(aq.
  t += ".TH \"" + Esc(base::UpperASCII(name)) + "\" \"" + opts.section + "\" \"" + date + "\" \"" + Esc(source) +
       "\" \"" + Esc(opts.manual) + "\"\n";
  // Paths and flags read badly broken across lines, and aligned to the right.
  t += ".nh\n.ad l\n";
  t += ".SH NAME\n" + Esc(name) + " \\- " + Esc(cmd.short_desc().empty() ? name : cmd.short_desc()) + "\n";

  t += ".SH SYNOPSIS\n";
  std::vector<std::string> usages;
  if (cmd.Runnable()) usages.push_back(cmd.UseLine());
  if (!subs.empty()) usages.push_back(cmd.CommandPath() + " [command]");
  for (std::size_t i = 0; i < usages.size(); ++i) {
    if (i > 0) t += ".br\n";
    // The command's path in bold, its arguments as help writes them.
    const std::string path = cmd.CommandPath();
    const std::string& u = usages[i];
    // The usage is taken to begin with the path: for "tool get [flags]", the first 8 characters
    // are replaced by the bold path and " [flags]" follows. The min keeps substr from throwing on
    // a shorter usage.
    t += Bold(path) + Esc(u.substr(std::min(path.size(), u.size()))) + "\n";
  }

  const std::string desc = !cmd.long_desc().empty() ? cmd.long_desc() : cmd.short_desc();
  if (!Blank(desc)) t += ".SH DESCRIPTION\n" + Paragraphs(desc);

  if (!subs.empty()) {
    t += ".SH COMMANDS\n";
    for (const Command* c : subs) t += ".TP\n" + Ref(*c, opts) + "\n" + Esc(c->short_desc()) + "\n";
  }
  const auto local = cmd.LocalFlags();
  if (!local.empty()) t += ".SH OPTIONS\n" + FlagItems(local);
  const auto inherited = cmd.InheritedFlags();
  if (!inherited.empty()) t += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + FlagItems(inherited);

  std::vector<const Flag*> with_env;
  for (const auto* list : {&local, &inherited}) {
    for (const Flag* f : *list) {
      if (!f->env().empty()) with_env.push_back(f);
    }
  }
  if (!with_env.empty() || !cmd.env().empty()) {
    t += ".SH ENVIRONMENT\n";
    // These bindings hide the page's own name and description inside the loop only; the file name
    // below still uses the outer one.
    for (const auto& [name, desc] : cmd.env()) t += ".TP\n" + Bold(name) + "\n" + Esc(desc) + "\n";
    for (const Flag* f : with_env) {
      t += ".TP\n" + Bold(f->env()) + "\n" + Esc("Sets --" + f->name() + " when the command line does not.") + "\n";
    }
  }
  if (!Blank(cmd.example())) {
    // Lines to type, each kept as it is.
    t += ".SH EXAMPLES\n.RS 4\n.nf\n";
    std::string_view ex = cmd.example();
    while (!ex.empty()) {
      const auto nl = ex.find('\n');
      std::string_view line = ex.substr(0, nl);
      ex = nl == std::string_view::npos ? std::string_view() : ex.substr(nl + 1);
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      // Lines left empty once their indent is stripped are dropped.
      if (!line.empty()) t += "\\&" + Esc(line) + "\n";
    }
    t += ".fi\n.RE\n";
  }

  std::vector<std::string> see;
  if (cmd.parent() != nullptr) see.push_back(Ref(*cmd.parent(), opts));
  for (const Command* c : subs) see.push_back(Ref(*c, opts));
  if (!see.empty()) {
    t += ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < see.size(); ++i) t += see[i] + (i + 1 < see.size() ? ",\n" : "\n");
  }
  return {name + "." + opts.section, std::move(t)};
}

std::vector<ManPage> ManPages(const Command& root, const ManOptions& opts) {
  std::vector<ManPage> out;
  Collect(root, opts, out);
  return out;
}

// Every page is built before the first file is opened. Writing stops at the first failure, leaving
// the pages already written in place; existing files of the same name are overwritten, and pages
// of commands since removed are not deleted.
base::Status WriteManPages(const Command& root, const std::string& dir, const ManOptions& opts) {
  if (auto st = base::MkdirAll(dir, 0755); !st) return st;
  for (const ManPage& page : ManPages(root, opts)) {
    const std::string path = base::JoinPath(dir, page.file);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return base::Fail(base::OsError("open", path, errno));
    if (auto st = base::WriteAll(fd.get(), page.text, path); !st) return st;
  }
  return {};
}

}  // namespace qiv::cli
