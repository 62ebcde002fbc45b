#pragma once
// The two ways JsonText::parse turns text into a JsonNode tree: a quick scan that reads only
// well-formed text, and nlohmann's lexer, which reads everything else and words every error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorq {

inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct JsonReadFailure {
  size_t offset = 0;  // byte offset the error is reported at
  std::string reason;
};

// Reads the one value that starts at `start` (after blanks) into `root`, nesting at most
// `max_depth` deep; the text after the value is not looked at. Every error JsonText::parse
// reports about the text itself comes from here.
std::optional<JsonReadFailure> read_json_tree(std::string_view text, size_t start, int max_depth, JsonNode& root);

// The same reading for text read_json_tree takes without error, with the same values and
// places, but without a lexer fed byte by byte. Returns false (with `root` left unspecified)
// wherever it is not sure to agree: any error, nesting beyond `max_depth` or very deep,
// whole numbers beyond 64 bits, floats out of range. Such text is read by read_json_tree.
bool scan_json_tree(std::string_view text, size_t start, int max_depth, JsonNode& root);

}  // namespace zorq
