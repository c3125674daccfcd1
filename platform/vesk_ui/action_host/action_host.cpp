#include "vesk_ui/action_host/action_host.hpp"

#include <spdlog/spdlog.h>

namespace vesk_ui::action_host {

void log_dispatch_failure(const vesk_actions::ActionError& error, std::string_view kind) {
  spdlog::warn("action dispatch failed error=\"{}\" kind=\"{}\"", error.display(), kind);
}

}  // namespace vesk_ui::action_host
