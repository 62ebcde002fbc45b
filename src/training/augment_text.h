#pragma once
// The check recipe settings make of an augmentation text.
#include <optional>
#include <string>
#include <string_view>

namespace zorq::training {

// Whether augmentation texts are checked in this build (the augmentation module is built in).
bool augment_texts_checked() noexcept;

// None when the text is a valid augmentation text, else the parser's message.
std::optional<std::string> augment_text_problem(std::string_view text);

}  // namespace zorq::training
