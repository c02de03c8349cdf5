// Manual pages from a command tree: one page for the program and one for
// every visible command below it, named by the command's path ("tool-get.1"
// for "tool get"), with the same texts and flags that --help shows.
//
// Every tree answers "<program> __man DIR [DATE]" by writing its pages into
// DIR, so a build can make them from the program it just built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace qiv::cli {

inline constexpr std::string_view kManWord = "__man";

struct ManOptions {
  std::string section = "1";
  // Shown in the page footer, e.g. "2024-05-01"; empty leaves it out.
  std::string date;
  // The top-right header; the root's name and version when empty.
  std::string source;
  std::string manual = "User Commands";
};

struct ManPage {
  std::string file;  // e.g. "tool-get.1"
  std::string text;  // roff with the man macros
};

// The page of `cmd` alone, with links to its parent and subcommands.
ManPage ManPageOf(const Command& cmd, const ManOptions& opts);
// `root`'s page and those of every visible command below it, parents first.
std::vector<ManPage> ManPages(const Command& root, const ManOptions& opts);
// Writes ManPages into `dir`, creating it.
base::Status WriteManPages(const Command& root, const std::string& dir, const ManOptions& opts);

}  // namespace qiv::cli
