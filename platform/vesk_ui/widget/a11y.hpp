// Accessibility records handed to the platform bridge, and colour contrast helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_ui/color.hpp"
#include "vesk_ui/geometry.hpp"

namespace vesk_ui::a11y {

// Role codes are fixed numbers: apps hand them through as plain bytes, so a code keeps its
// meaning across releases. Gaps are codes the toolkit does not use yet.
enum class Role : std::uint8_t {
  Unknown = 0,
  Group = 1,
  Window = 2,
  Heading = 3,
  List = 4,
  ListItem = 5,
  Tab = 6,  // switches what a pane shows; pressed while its view is shown
  Link = 7,
  Image = 8,
  TreeItem = 9,  // a row of a navigation tree; pressed while it is the open one
  Menu = 10,
  MenuItem = 11,
  StaticText = 12,
  Button = 17,
  ToggleButton = 18,
  TextInput = 25,
  MultilineTextInput = 26,
};

// Semantic actions the bridge can ask for; kinds 7 and 8 carry text.
enum class ActionKind : std::uint8_t {
  Click = 0,
  Focus = 1,
  Default = 2,
  ScrollIntoView = 3,
  Increment = 4,
  Decrement = 5,
  ShowContextMenu = 6,
  ReplaceSelectedText = 7,
  SetValue = 8,
};

struct SemanticAction {
  ActionKind kind = ActionKind::Click;
  std::string text;  // for ReplaceSelectedText and SetValue
};

// Node flags.
inline constexpr std::uint32_t kFocusable = 1u << 0;
inline constexpr std::uint32_t kSelected = 1u << 1;
inline constexpr std::uint32_t kExpanded = 1u << 2;
inline constexpr std::uint32_t kDisabled = 1u << 3;
inline constexpr std::uint32_t kPressed = 1u << 4;

struct AccessNode {
  Role role = Role::Unknown;
  int heading_level = 0;
  std::uint32_t flags = 0;
  std::string label;
  std::string description;
  std::string value;
  std::optional<std::pair<std::size_t, std::size_t>> text_selection;
  std::optional<Rect> bounds;
  bool focused = false;
  std::uint64_t keyed_id = 0;
  std::optional<std::string> key;  // the owned key text, when built from one
  std::vector<AccessNode> children;

  static AccessNode with_role(Role role) {
    AccessNode n;
    n.role = role;
    return n;
  }
  AccessNode with_children(std::vector<AccessNode> kids) && {
    children = std::move(kids);
    return std::move(*this);
  }
  AccessNode with_children(std::vector<AccessNode> kids) const& {
    AccessNode n = *this;
    n.children = std::move(kids);
    return n;
  }
  friend bool operator==(const AccessNode&, const AccessNode&) = default;
};

// 64-bit FNV-1a over each part's bytes, every part followed by one 0xFF byte.
std::uint64_t keyed_id(std::initializer_list<std::string_view> parts);

// WCAG relative luminance of an opaque colour (alpha ignored), 0..1.
double relative_luminance(const Color& c);
// WCAG contrast ratio (lighter + 0.05) / (darker + 0.05), 1..21.
double contrast_ratio(const Color& a, const Color& b);

}  // namespace vesk_ui::a11y
