#include "training/augment_text.h"

#include "core/error.h"

// The augmentation parser lives in the imaging module; the check follows it once it is built in.
#if __has_include("imaging/augment.h")
#include "imaging/augment.h"
#define ZORQ_HAS_AUGMENT 1
#endif

namespace zorq::training {

#ifdef ZORQ_HAS_AUGMENT
bool augment_texts_checked() noexcept { return true; }

std::optional<std::string> augment_text_problem(std::string_view text) {
  try {
    (void)imaging::parse_augment_spec(text);
    return std::nullopt;
  } catch (const Error& e) {
    return std::string(e.what());
  }
}
#else
bool augment_texts_checked() noexcept { return false; }

std::optional<std::string> augment_text_problem(std::string_view) { return std::nullopt; }
#endif

}  // namespace zorq::training
