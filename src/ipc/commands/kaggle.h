#pragma once
// The dataset hub's account (credentials kept in the system's credential store) and the
// downloaded dataset versions, as the commands and the graph start use them.
#include <optional>
#include <string_view>

#include "core/json.h"
#include "runtime/types.h"

namespace zorq::ipc {

// The stored credentials, or none: no store, no entry, a locked or unreadable entry, or a
// text that does not parse. Never prompts and never fails.
std::optional<runtime::KaggleAuth> load_kaggle_credentials();

// {"connected", "description"} of what is stored now.
Json kaggle_status_json();
// Parses, proves with the hub, stores, reads back; throws Error with the user's text.
Json kaggle_save_text(std::string_view text);
// Deletes the stored entry (none stored is fine); throws Error.
Json kaggle_remove_entry();

}  // namespace zorq::ipc
