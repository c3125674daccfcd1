/*
 * Exposes published accessibility nodes to ATK through three GObject types. The base type carries
 * the object, component and action interfaces, a text subtype adds text and editable text, and a
 * window subtype adds the window interface. Each instance points at its Published record and at
 * the Actions used for focus, activation, text edits and window placement. make_object links a
 * record and its object both ways, announce_* turn node changes into ATK notifications, and
 * drop_object clears the link so late client calls see a defunct, empty object. install_root makes
 * the application object ATK's root.
 */
#include "vesk_ui/atspi/atk_objects.hpp"

#include <atk/atk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vesk_ui::atspi {
namespace {

using a11y::AccessNode;
using a11y::Role;

}  // namespace
}  // namespace vesk_ui::atspi

// The AtkObject must come first so that the GObject instance pointer can be cast to this struct. A
// null published marks the object as dropped.
struct VeskAccessible {
  AtkObject parent;
  vesk_ui::atspi::Published* published;
  vesk_ui::atspi::Actions* actions;
};
struct VeskAccessibleClass {
  AtkObjectClass parent_class;
};
// An input: the text interfaces on top.
struct VeskAccessibleText {
  VeskAccessible parent;
};
struct VeskAccessibleTextClass {
  VeskAccessibleClass parent_class;
};
// The window: ATK's window interface on top.
struct VeskAccessibleWindow {
  VeskAccessible parent;
};
struct VeskAccessibleWindowClass {
  VeskAccessibleClass parent_class;
};

namespace vesk_ui::atspi {
namespace {

// Every ATK interface callback receives the instance pointer itself, so the same cast serves
// object, component, action and text callbacks.
VeskAccessible* self_of(gpointer obj) { return reinterpret_cast<VeskAccessible*>(obj); }
Published* published_of(gpointer obj) { return self_of(obj)->published; }
// handle holds the object make_object created for the record, or null after drop_object.
AtkObject* object_of(const Published& p) { return static_cast<AtkObject*>(p.handle); }

AtkRole atk_role_of(const Published& p) {
  if (p.kind == Published::Kind::Application) return ATK_ROLE_APPLICATION;
  if (p.kind == Published::Kind::Window) return ATK_ROLE_FRAME;
  switch (p.node.role) {
    case Role::Group: return ATK_ROLE_GROUPING;
    case Role::Window: return ATK_ROLE_WINDOW;
    case Role::Heading: return ATK_ROLE_HEADING;
    case Role::List: return ATK_ROLE_LIST;
    case Role::ListItem: return ATK_ROLE_LIST_ITEM;
    case Role::Tab: return ATK_ROLE_PAGE_TAB;
    case Role::Link: return ATK_ROLE_LINK;
    case Role::Image: return ATK_ROLE_IMAGE;
    case Role::TreeItem: return ATK_ROLE_TREE_ITEM;
    case Role::Menu: return ATK_ROLE_MENU;
    case Role::MenuItem: return ATK_ROLE_MENU_ITEM;
    case Role::StaticText: return ATK_ROLE_STATIC;
    case Role::Button: return ATK_ROLE_PUSH_BUTTON;
    case Role::ToggleButton: return ATK_ROLE_TOGGLE_BUTTON;
    case Role::TextInput:
    case Role::MultilineTextInput: return ATK_ROLE_ENTRY;
    case Role::Unknown: break;
  }
  return ATK_ROLE_UNKNOWN;
}

bool is_text_role(Role r) { return r == Role::TextInput || r == Role::MultilineTextInput; }

// Only focusable nodes with a key get an action; others report zero actions and refuse do_action.
bool has_action(const Published& p) {
  return p.kind == Published::Kind::Node && p.node.key && (p.node.flags & a11y::kFocusable);
}

using StateBits = std::uint64_t;
// Each AtkStateType value becomes its own bit in a 64-bit mask, so whole state sets can be
// compared with one XOR in announce_change.
constexpr StateBits bit(AtkStateType s) { return StateBits(1) << unsigned(s); }

StateBits state_bits(Published::Kind kind, const AccessNode& n, bool window_active) {
  StateBits s = bit(ATK_STATE_VISIBLE) | bit(ATK_STATE_SHOWING);
  // The application reports no states at all, so the visible and showing bits above are discarded
  // for it.
  if (kind == Published::Kind::Application) return 0;
  if (kind == Published::Kind::Window)
    return s | bit(ATK_STATE_ENABLED) | bit(ATK_STATE_SENSITIVE) | bit(ATK_STATE_RESIZABLE) |
           (window_active ? bit(ATK_STATE_ACTIVE) : 0);
  // A disabled node loses both enabled and sensitive; everything else gets both.
  if (!(n.flags & a11y::kDisabled)) s |= bit(ATK_STATE_ENABLED) | bit(ATK_STATE_SENSITIVE);
  if (n.flags & a11y::kFocusable) s |= bit(ATK_STATE_FOCUSABLE);
  if (n.focused) s |= bit(ATK_STATE_FOCUSED);
  if (n.flags & a11y::kSelected) s |= bit(ATK_STATE_SELECTED);
  // Only an expanded node is marked expandable, so a collapsed node shows neither state.
  if (n.flags & a11y::kExpanded) s |= bit(ATK_STATE_EXPANDABLE) | bit(ATK_STATE_EXPANDED);
  const bool pressed = n.flags & a11y::kPressed;
  switch (n.role) {
    case Role::ToggleButton:
      // A toggle says both ways whether it is on: screen readers read one or the other.
      s |= bit(ATK_STATE_CHECKABLE);
      if (pressed) s |= bit(ATK_STATE_CHECKED) | bit(ATK_STATE_PRESSED);
      break;
    case Role::Tab:
    case Role::TreeItem:
      // Pressed here means the shown one.
      s |= bit(ATK_STATE_SELECTABLE);
      if (pressed) s |= bit(ATK_STATE_SELECTED);
      break;
    case Role::TextInput:
      s |= bit(ATK_STATE_EDITABLE) | bit(ATK_STATE_SINGLE_LINE);
      break;
    case Role::MultilineTextInput:
      s |= bit(ATK_STATE_EDITABLE) | bit(ATK_STATE_MULTI_LINE);
      break;
    default:
      // Roles without special handling show pressed as plain pressed.
      if (pressed) s |= bit(ATK_STATE_PRESSED);
  }
  return s;
}

// Window activity comes from the current placement, so the same node gives different states as the
// window gains or loses activity.
StateBits state_bits(const Published& p, const Actions& actions) {
  return state_bits(p.kind, p.node, actions.placement().active);
}

// --- AtkObject -----------------------------------------------------------------------------

const gchar* get_name(AtkObject* obj) {
  const Published* p = published_of(obj);
  return p ? p->node.label.c_str() : nullptr;
}

const gchar* get_description(AtkObject* obj) {
  const Published* p = published_of(obj);
  // An empty description is reported as none rather than as an empty string.
  return p && !p->node.description.empty() ? p->node.description.c_str() : nullptr;
}

AtkObject* get_parent(AtkObject* obj) {
  const Published* p = published_of(obj);
  return p && p->parent ? object_of(*p->parent) : nullptr;
}

gint get_n_children(AtkObject* obj) {
  const Published* p = published_of(obj);
  return p ? gint(p->children.size()) : 0;
}

AtkObject* ref_child(AtkObject* obj, gint i) {
  const Published* p = published_of(obj);
  if (!p || i < 0 || std::size_t(i) >= p->children.size()) return nullptr;
  // ATK's ref_child hands out an owned reference, hence the extra ref; an index out of range or a
  // defunct object gives null.
  return static_cast<AtkObject*>(g_object_ref(object_of(*p->children[std::size_t(i)])));
}

gint get_index_in_parent(AtkObject* obj) {
  const Published* p = published_of(obj);
  if (!p || !p->parent) return -1;
  const auto& kids = p->parent->children;
  // Linear search by record address in the parent's child list; -1 when the record is not listed
  // there.
  auto it = std::find(kids.begin(), kids.end(), p);
  return it == kids.end() ? -1 : gint(it - kids.begin());
}

AtkRole get_role(AtkObject* obj) {
  const Published* p = published_of(obj);
  return p ? atk_role_of(*p) : ATK_ROLE_INVALID;
}

AtkStateSet* ref_state_set(AtkObject* obj) {
  AtkStateSet* set = atk_state_set_new();
  const VeskAccessible* self = self_of(obj);
  // A dropped object reports the defunct state alone.
  if (!self->published) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  const StateBits bits = state_bits(*self->published, *self->actions);
  for (unsigned s = 0; s < 64; ++s)
    if (bits & (StateBits(1) << s)) atk_state_set_add_state(set, AtkStateType(s));
  return set;
}

AtkAttributeSet* get_attributes(AtkObject* obj) {
  const Published* p = published_of(obj);
  // Only headings with a positive level get an attribute list, here the single pair level=N. The
  // list and its strings are GLib-allocated because the caller frees them.
  if (!p || p->node.role != Role::Heading || p->node.heading_level <= 0) return nullptr;
  auto* attr = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
  attr->name = g_strdup("level");
  attr->value = g_strdup_printf("%d", p->node.heading_level);
  return g_slist_prepend(nullptr, attr);
}

// --- AtkComponent --------------------------------------------------------------------------

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// On the screen, in device pixels. A node without bounds takes its nearest ancestor's, and the
// window's whole area is the last resort.
Box screen_box(const Published& p, const host::WindowPlacement& w) {
  const Published* at = &p;
  while (at && at->kind == Published::Kind::Node && !at->node.bounds) at = at->parent;
  // The walk ends at a node with bounds, or falls through to the window or application record or
  // past the top, and in those cases the whole window area is used.
  if (!at || at->kind != Published::Kind::Node) return {w.x, w.y, w.width, w.height};
  const Rect& r = *at->node.bounds;
  // Edges are rounded separately and the size is taken from the rounded edges. At scale 1.5, x0
  // 10.2 and x1 20.1 give 15 and 30, so the width is 15 and neighbouring boxes share edges.
  const auto px = [&](double v) { return int(std::lround(v * w.scale)); };
  return {w.x + px(r.x0), w.y + px(r.y0), px(r.x1) - px(r.x0), px(r.y1) - px(r.y0)};
}

void get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                 AtkCoordType coords) {
  const VeskAccessible* self = self_of(component);
  // A dropped object reports -1 for all four values.
  Box b{-1, -1, -1, -1};
  if (self->published) {
    const host::WindowPlacement& w = self->actions->placement();
    b = screen_box(*self->published, w);
    if (coords == ATK_XY_WINDOW) {
      b.x -= w.x, b.y -= w.y;
    } else if (coords == ATK_XY_PARENT && self->published->parent) {
      const Box parent = screen_box(*self->published->parent, w);
      b.x -= parent.x, b.y -= parent.y;
    }
  }
  if (x) *x = b.x;
  if (y) *y = b.y;
  if (width) *width = b.width;
  if (height) *height = b.height;
}

gboolean grab_focus(AtkComponent* component) {
  const VeskAccessible* self = self_of(component);
  return self->published && self->actions->focus(*self->published);
}

AtkLayer get_layer(AtkComponent* component) {
  const Published* p = published_of(component);
  return p && p->kind == Published::Kind::Window ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void component_init(AtkComponentIface* iface) {
  iface->get_extents = get_extents;
  iface->grab_focus = grab_focus;
  iface->get_layer = get_layer;
}

// --- AtkAction -----------------------------------------------------------------------------

gint get_n_actions(AtkAction* action) {
  const Published* p = published_of(action);
  // At most one action, index 0, exists.
  return p && has_action(*p) ? 1 : 0;
}

gboolean do_action(AtkAction* action, gint i) {
  const VeskAccessible* self = self_of(action);
  if (i != 0 || !self->published || !has_action(*self->published)) return FALSE;
  return self->actions->activate(*self->published);
}

const gchar* action_name(AtkAction* action, gint i) {
  const Published* p = published_of(action);
  if (i != 0 || !p || !has_action(*p)) return nullptr;
  const Role r = p->node.role;
  // The same string serves as the localized name, as action_init wires it.
  return r == Role::Button || r == Role::ToggleButton ? "press" : "activate";
}

void action_init(AtkActionIface* iface) {
  iface->get_n_actions = get_n_actions;
  iface->do_action = do_action;
  iface->get_name = action_name;
  iface->get_localized_name = action_name;
}

// --- AtkText and AtkEditableText -----------------------------------------------------------

const std::string* text_of(gpointer obj) {
  const Published* p = published_of(obj);
  return p ? &p->node.value : nullptr;
}

// Counts UTF-8 characters over exactly the string's bytes.
glong char_count(const std::string& s) { return g_utf8_strlen(s.data(), gssize(s.size())); }

// The byte where character `offset` begins, clamped to the text.
std::size_t byte_of(const std::string& s, glong offset) {
  // Out-of-range offsets clamp: in "héllo" (é takes two bytes) offset 2 gives byte 3, and offset
  // 99 gives byte 6, the end.
  offset = std::clamp<glong>(offset, 0, char_count(s));
  return std::size_t(g_utf8_offset_to_pointer(s.data(), offset) - s.data());
}

gchar* substring(const std::string& s, glong start, glong end) {
  // A negative end means up to the end of the text; an end before start yields an empty string
  // through the max below.
  if (end < 0) end = char_count(s);
  const std::size_t a = byte_of(s, start), b = byte_of(s, std::max(start, end));
  return g_strndup(s.data() + a, b - a);
}

gchar* get_text(AtkText* text, gint start, gint end) {
  const std::string* s = text_of(text);
  // A dropped object yields a fresh empty string, since the caller frees whatever is returned.
  return s ? substring(*s, start, end) : g_strdup("");
}

gint get_character_count(AtkText* text) {
  const std::string* s = text_of(text);
  return s ? gint(char_count(*s)) : 0;
}

gint get_caret_offset(AtkText* text) {
  const Published* p = published_of(text);
  if (!p) return 0;
  // The caret is the second byte offset of the selection, or the end of the value when there is
  // none, converted to a character offset.
  const std::size_t caret = p->node.text_selection ? p->node.text_selection->second
                                                   : p->node.value.size();
  return gint(char_offset(p->node.value, caret));
}

gunichar get_character_at_offset(AtkText* text, gint offset) {
  const std::string* s = text_of(text);
  // Offsets outside the text return 0.
  if (!s || offset < 0 || offset >= char_count(*s)) return 0;
  return g_utf8_get_char(s->data() + byte_of(*s, offset));
}

// The piece of `s` around character `offset`: one character, a word (a run without blanks) or
// a line (sentences and paragraphs are taken as lines).
gchar* piece_at(const std::string& s, gint offset, AtkTextGranularity granularity, gint* start,
                gint* end) {
  const glong n = char_count(s);
  // For "ab cd\nef" at offset 4 with word granularity, a moves back to 3 and b stops at 5, giving
  // "cd" with start 3 and end 5. With line granularity at offset 1, a goes to 0 and b stops at the
  // break at 5, then steps past it to 6, giving "ab cd\n".
  glong a = std::clamp<glong>(offset, 0, n), b = a;
  auto at = [&](glong i) { return g_utf8_get_char(s.data() + byte_of(s, i)); };
  if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
    b = std::min(n, a + 1);
  } else {
    const bool word = granularity == ATK_TEXT_GRANULARITY_WORD;
    auto stops = [&](gunichar c) { return c == '\n' || (word && g_unichar_isspace(c)); };
    while (a > 0 && !stops(at(a - 1))) --a;
    while (b < n && !stops(at(b))) ++b;
    if (!word && b < n) ++b;  // a line keeps its line break
  }
  if (start) *start = gint(a);
  if (end) *end = gint(b);
  return substring(s, a, b);
}

gchar* get_string_at_offset(AtkText* text, gint offset, AtkTextGranularity granularity,
                            gint* start, gint* end) {
  const std::string* s = text_of(text);
  // A dropped object is treated as having empty text, so start and end come back as 0.
  static const std::string empty;
  return piece_at(s ? *s : empty, offset, granularity, start, end);
}

gchar* get_text_at_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start,
                          gint* end) {
  // Every boundary other than character and word start or end, sentence and line included, is
  // handled as a line.
  AtkTextGranularity g = ATK_TEXT_GRANULARITY_LINE;
  if (boundary == ATK_TEXT_BOUNDARY_CHAR) g = ATK_TEXT_GRANULARITY_CHAR;
  if (boundary == ATK_TEXT_BOUNDARY_WORD_START || boundary == ATK_TEXT_BOUNDARY_WORD_END)
    g = ATK_TEXT_GRANULARITY_WORD;
  return get_string_at_offset(text, offset, g, start, end);
}

gint get_n_selections(AtkText* text) {
  const Published* p = published_of(text);
  // A selection whose ends coincide is only a caret and counts as no selection.
  return p && p->node.text_selection && p->node.text_selection->first != p->node.text_selection->second
             ? 1
             : 0;
}

gchar* get_selection(AtkText* text, gint n, gint* start, gint* end) {
  // Out parameters are zeroed whenever no selection is returned, including any index other than 0.
  if (n != 0 || get_n_selections(text) == 0) {
    if (start) *start = 0;
    if (end) *end = 0;
    return nullptr;
  }
  const AccessNode& node = published_of(text)->node;
  const glong a = char_offset(node.value, node.text_selection->first);
  const glong b = char_offset(node.value, node.text_selection->second);
  if (start) *start = gint(a);
  if (end) *end = gint(b);
  return substring(node.value, a, b);
}

void text_init(AtkTextIface* iface) {
  iface->get_text = get_text;
  iface->get_character_count = get_character_count;
  iface->get_caret_offset = get_caret_offset;
  iface->get_character_at_offset = get_character_at_offset;
  iface->get_string_at_offset = get_string_at_offset;
  iface->get_text_at_offset = get_text_at_offset;
  iface->get_n_selections = get_n_selections;
  iface->get_selection = get_selection;
}

// The edit is applied to a copy of the value and handed to Actions::set_text; the node itself is
// not touched here. Character offsets clamp as in byte_of, and a negative length means a
// NUL-terminated insert.
bool replace_text(gpointer obj, glong start, glong end, const char* insert, gint length) {
  const VeskAccessible* self = self_of(obj);
  if (!self->published) return false;
  std::string s = self->published->node.value;
  const std::size_t a = byte_of(s, start), b = byte_of(s, std::max(start, end));
  std::string piece;
  if (insert) piece = length < 0 ? std::string(insert) : std::string(insert, std::size_t(length));
  s.replace(a, b - a, piece);
  return self->actions->set_text(*self->published, std::move(s));
}

void set_text_contents(AtkEditableText* text, const gchar* contents) {
  const VeskAccessible* self = self_of(text);
  if (self->published) self->actions->set_text(*self->published, contents ? contents : "");
}

void insert_text(AtkEditableText* text, const gchar* piece, gint length, gint* position) {
  if (!position || !piece) return;
  // The position advances by the inserted characters only when the edit was accepted.
  if (replace_text(text, *position, *position, piece, length)) {
    const std::string inserted = length < 0 ? std::string(piece) : std::string(piece, std::size_t(length));
    *position += gint(char_count(inserted));
  }
}

void delete_text(AtkEditableText* text, gint start, gint end) {
  replace_text(text, start, end, nullptr, 0);
}

void editable_text_init(AtkEditableTextIface* iface) {
  iface->set_text_contents = set_text_contents;
  iface->insert_text = insert_text;
  iface->delete_text = delete_text;
}

void window_init(AtkWindowIface*) {}

}  // namespace
}  // namespace vesk_ui::atspi

// The text and window types derive from the base type, so both also carry the component and action
// interfaces.
G_DEFINE_TYPE_WITH_CODE(VeskAccessible, vesk_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, vesk_ui::atspi::component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, vesk_ui::atspi::action_init))
G_DEFINE_TYPE_WITH_CODE(VeskAccessibleText, vesk_accessible_text, vesk_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, vesk_ui::atspi::text_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_EDITABLE_TEXT,
                                                  vesk_ui::atspi::editable_text_init))
G_DEFINE_TYPE_WITH_CODE(VeskAccessibleWindow, vesk_accessible_window, vesk_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_WINDOW, vesk_ui::atspi::window_init))

static void vesk_accessible_init(VeskAccessible*) {}
static void vesk_accessible_class_init(VeskAccessibleClass* klass) {
  using namespace vesk_ui::atspi;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = get_name;
  atk->get_description = get_description;
  atk->get_parent = get_parent;
  atk->get_n_children = get_n_children;
  atk->ref_child = ref_child;
  atk->get_index_in_parent = get_index_in_parent;
  atk->get_role = get_role;
  atk->ref_state_set = ref_state_set;
  atk->get_attributes = get_attributes;
}
static void vesk_accessible_text_init(VeskAccessibleText*) {}
static void vesk_accessible_text_class_init(VeskAccessibleTextClass*) {}
static void vesk_accessible_window_init(VeskAccessibleWindow*) {}
static void vesk_accessible_window_class_init(VeskAccessibleWindowClass*) {}

namespace vesk_ui::atspi {

long char_offset(const std::string& text, std::size_t byte) {
  byte = std::min(byte, text.size());
  return g_utf8_strlen(text.data(), gssize(byte));
}

// The text subtype is chosen only for node records with a text role, the window subtype for window
// records, and the base type otherwise. The handle keeps the reference from g_object_new until
// drop_object releases it.
AtkObject* make_object(Published& p, Actions& actions) {
  GType type = vesk_accessible_get_type();
  if (p.kind == Published::Kind::Window) type = vesk_accessible_window_get_type();
  if (p.kind == Published::Kind::Node && is_text_role(p.node.role))
    type = vesk_accessible_text_get_type();
  auto* obj = static_cast<VeskAccessible*>(g_object_new(type, nullptr));
  obj->published = &p;
  obj->actions = &actions;
  p.handle = obj;
  return ATK_OBJECT(obj);
}

void drop_object(Published& p) {
  AtkObject* obj = object_of(p);
  if (!obj) return;
  // Clients only hear about the removal if the object was announced to them.
  if (p.announced) atk_object_notify_state_change(obj, ATK_STATE_DEFUNCT, TRUE);
  // Clients may still hold the object: from here on it reads as defunct and empty.
  self_of(obj)->published = nullptr;
  p.handle = nullptr;
  g_object_unref(obj);
}

void announce_change(Published& p, const AccessNode& before) {
  AtkObject* obj = object_of(p);
  const VeskAccessible* self = self_of(obj);
  const AccessNode& now = p.node;
  if (now.label != before.label) g_object_notify(G_OBJECT(obj), "accessible-name");
  if (now.description != before.description)
    g_object_notify(G_OBJECT(obj), "accessible-description");
  if (now.role != before.role) g_object_notify(G_OBJECT(obj), "accessible-role");
  const bool active = self->actions->placement().active;
  // Both state sets use the current window activity, so activity changes are not reported here;
  // announce_window_active covers them.
  const StateBits was = state_bits(p.kind, before, active), is = state_bits(p.kind, now, active);
  for (unsigned s = 0; s < 64; ++s)
    if ((was ^ is) & (StateBits(1) << s))
      atk_object_notify_state_change(obj, AtkStateType(s), (is >> s) & 1);
  // Text events are only emitted by objects of the text subtype.
  if (!ATK_IS_TEXT(obj)) return;
  if (now.value != before.value) {
    // One removal and one insertion around the common beginning and end.
    const std::string& a = before.value;
    const std::string& b = now.value;
    // head counts the common leading bytes, then backs off any UTF-8 continuation byte so the
    // split point starts a character. tail is bounded so it never overlaps head. For "cat" to
    // "cart": head 2, tail 1, nothing removed, "r" inserted at 2.
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    while (head > 0 && (static_cast<unsigned char>(a[head]) & 0xc0) == 0x80) --head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
      ++tail;
    while (tail > 0 && (static_cast<unsigned char>(a[a.size() - tail]) & 0xc0) == 0x80) --tail;
    const gint at = gint(char_offset(a, head));
    const std::string removed = a.substr(head, a.size() - head - tail);
    const std::string inserted = b.substr(head, b.size() - head - tail);
    if (!removed.empty())
      g_signal_emit_by_name(obj, "text-remove", at, gint(char_count(removed)), removed.c_str());
    if (!inserted.empty())
      g_signal_emit_by_name(obj, "text-insert", at, gint(char_count(inserted)), inserted.c_str());
  }
  // Any change of either selection end reports both a caret move and a selection change.
  if (now.text_selection != before.text_selection) {
    g_signal_emit_by_name(obj, "text-caret-moved", get_caret_offset(ATK_TEXT(obj)));
    g_signal_emit_by_name(obj, "text-selection-changed");
  }
}

void announce_child(Published& parent, std::size_t index, Published& child, bool added) {
  g_signal_emit_by_name(object_of(parent), added ? "children-changed::add" : "children-changed::remove",
                        guint(index), object_of(child));
}

void announce_window_active(Published& window, bool active) {
  AtkObject* obj = object_of(window);
  atk_object_notify_state_change(obj, ATK_STATE_ACTIVE, active);
  g_signal_emit_by_name(obj, active ? "activate" : "deactivate");
}

namespace {
AtkObject* root_object = nullptr;
AtkObject* util_get_root() { return root_object; }
const gchar* util_toolkit_name() { return "vesk_ui"; }
const gchar* util_toolkit_version() { return "1"; }
}  // namespace

// Replaces the get_root, toolkit name and toolkit version methods of ATK's util class for the
// whole process. The class reference is taken only for the duration of the patch.
void install_root(AtkObject* application) {
  root_object = application;
  auto* klass = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
  klass->get_root = util_get_root;
  klass->get_toolkit_name = util_toolkit_name;
  klass->get_toolkit_version = util_toolkit_version;
  g_type_class_unref(klass);
}

}  // namespace vesk_ui::atspi
