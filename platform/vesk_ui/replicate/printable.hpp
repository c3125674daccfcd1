// Text that came from another member or from the shared document, made safe to print on a
// terminal: whoever wrote it cannot move the cursor, recolour or retitle the terminal of the one
// who reads it.
#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <string>
#include <string_view>

namespace vesk_ui::replicate {

// `text` with every control character written out: C0 and DEL as "\xNN", C1 (U+0080 to U+009F)
// as "\uNNNN", and a byte that is not part of valid UTF-8 as "\xNN". Everything else is kept.
std::string printable(std::string_view text);

// A log formatter that writes each message as printable() gives it, in the default pattern.
std::unique_ptr<spdlog::formatter> printable_log_formatter();

}  // namespace vesk_ui::replicate
