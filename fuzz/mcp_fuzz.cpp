// The MCP server's input side on arbitrary bytes: the splitter must cut the
// same values whether the bytes come whole or in pieces, every value must
// read as messages or fail with an error, and whatever a record decodes
// from a message's params must encode to JSON that its schema accepts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "mcp/framing.h"
#include "mcp/schema.h"

namespace {

using namespace qiv;

struct Inner {
  std::string name;
  std::int64_t count = 0;
};

struct Outer {
  std::string text;
  std::int64_t n = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::vector<Inner> items;
};

const base::Record<Inner>& InnerRecord() {
  static const auto r = base::Record<Inner>().Field(&Inner::name, "name").Optional(&Inner::count, "count");
  return r;
}

const base::Record<Outer>& OuterRecord() {
  static const auto r = base::Record<Outer>()
                            .Field(&Outer::text, "text")
                            .Optional(&Outer::n, "n")
                            .Optional(&Outer::flag, "flag")
                            .Field(&Outer::tags, "tags")
                            .Optional(&Outer::items, "items", InnerRecord());
  return r;
}

using Piece = std::pair<mcp::Splitter::Status, std::string>;

std::vector<Piece> Split(std::string_view input, std::size_t step) {
  mcp::Splitter s;
  std::vector<Piece> out;
  std::size_t fed = 0;
  for (;;) {
    const auto st = s.Next(fed == input.size());
    if (st == mcp::Splitter::Status::kValue) {
      out.emplace_back(st, std::string(s.value()));
    } else if (st == mcp::Splitter::Status::kEnd) {
      out.emplace_back(st, "");
      return out;
    } else if (st == mcp::Splitter::Status::kError) {
      out.emplace_back(st, s.error());
      return out;
    } else {
      const std::size_t n = std::min(step, input.size() - fed);
      s.Append(input.substr(fed, n));
      fed += n;
    }
  }
}

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckParams(const mcp::Value& params) {
  static const mcp::Schema schema = OuterRecord().schema();
  (void)mcp::Validate(schema, params);
  auto decoded = OuterRecord().Decode(params);
  if (!decoded) return;  // e.g. 1.0 where an integer goes: valid, yet not decodable
  const base::Json encoded = OuterRecord().Encode(*decoded);
  if (auto st = mcp::Validate(schema, encoded); !st) Fail("encoded record fails its schema", st.error().message());
  (void)base::JsonCompact(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = Split(input, input.size() + 1);
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 13;
  if (Split(input, step) != whole) Fail("splitting in pieces differs", std::to_string(step));

  for (const auto& [status, text] : whole) {
    if (status != mcp::Splitter::Status::kValue) continue;
    auto in = mcp::ParseMessages(text);
    if (!in) continue;
    for (const auto& m : in->messages) {
      if (m.params.is_object()) CheckParams(m.params.contains("arguments") ? m.params["arguments"] : m.params);
      (void)mcp::PlainText(m.params);
    }
  }
  return 0;
}
