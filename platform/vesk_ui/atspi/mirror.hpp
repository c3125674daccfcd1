// The published side of the accessibility tree: one object per node, kept across frames by the
// node's keyed id, with what changed between two frames told to an announcer. Knows nothing of
// ATK or D-Bus, so the bookkeeping is tested on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk_ui/widget/a11y.hpp"

namespace vesk_ui::atspi {

// One published object: the application, its window, or a node of the widget's tree.
struct Published {
  enum class Kind : std::uint8_t { Application, Window, Node };
  Kind kind = Kind::Node;
  std::uint64_t id = 0;
  a11y::AccessNode node;  // its children stay empty: the shape is `children`
  Published* parent = nullptr;
  std::vector<Published*> children;
  bool announced = false;    // reachable by clients; changes of an unannounced one go unsaid
  void* handle = nullptr;    // the platform object standing for it
};

// The platform side: makes and drops the objects and announces changes. Each call sees the
// object as it is after the change.
class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual void created(Published& p) = 0;
  virtual void destroyed(Published& p) = 0;
  // Any field of the node other than its children changed; `before` is the old node.
  virtual void changed(Published& p, const a11y::AccessNode& before) = 0;
  virtual void child_added(Published& parent, std::size_t index, Published& child) = 0;
  virtual void child_removed(Published& parent, std::size_t index, Published& child) = 0;
};

class Mirror {
 public:
  // The application and the window are announced from the start; their labels are the names.
  Mirror(Announcer& announcer, std::string app_name, std::string window_title);
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  Published& application() { return application_; }
  Published& window() { return window_; }

  // Brings the objects in step with `root` (the widget's tree; none empties the window). False
  // when the tree is the one published last, which costs one comparison.
  bool update(std::optional<a11y::AccessNode> root);

  std::size_t size() const { return nodes_.size(); }
  Published* find(std::uint64_t id) const;

 private:
  struct Visit {
    std::uint64_t id;
    const a11y::AccessNode* node;
    std::vector<std::uint64_t> kids;
  };
  // Gives `node` and its subtree their ids, in preorder: a node's keyed id, else one made of its
  // parent's and its place (also for a keyed id already taken in this tree).
  void assign_ids(const a11y::AccessNode& node, std::uint64_t id, std::vector<Visit>& out,
                  std::unordered_set<std::uint64_t>& seen);
  void reconcile(Published& parent, const std::vector<Published*>& wanted);
  void announce_subtree(Published& p);

  Announcer& announcer_;
  Published application_;
  Published window_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Published>> nodes_;
  std::optional<a11y::AccessNode> last_;
  bool first_ = true;
};

}  // namespace vesk_ui::atspi
