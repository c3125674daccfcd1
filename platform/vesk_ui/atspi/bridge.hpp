// Publishes the window's accessibility tree on the AT-SPI bus through ATK and the at-spi2 ATK
// bridge (libatk-bridge), the way toolkits other than GTK do: our ATK objects stand for the
// nodes, the bridge library speaks the protocol, and GLib's default main context, which carries
// the bridge's connections, runs on the UI thread between turns.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vesk_ui/host/accessibility.hpp"

namespace vesk_ui::atspi {

// The bridge; nullptr without an error when it is switched off (NO_AT_BRIDGE=1) or no bus is
// named in the environment (AT_SPI_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS); an error (one line)
// when the accessibility bus cannot be reached. One bridge at a time per process.
std::expected<std::unique_ptr<host::AccessibilityBridge>, std::string> start_bridge(
    const std::string& app_name, const std::string& window_title);

// The same objects on no bus, reached through ATK in this process (atk_get_root): for tests and
// for measuring what publishing costs. None while another bridge runs.
std::unique_ptr<host::AccessibilityBridge> start_offline_bridge(const std::string& app_name,
                                                                const std::string& window_title);

}  // namespace vesk_ui::atspi
