// What the current frame may do. The host passes one per frame; a permissive context allows
// everything.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vesk_ui::permissions {

// Kinds of request. The numbers are stable: callers store and compare them.
enum class RequestKind : std::uint8_t {
  LoadImage = 0,      // show an image from a source outside the program
  WriteDocument = 1,  // change the shared document
  Network = 2,        // open a network connection
  Media = 3,          // capture microphone, camera or screen
};

struct Request {
  RequestKind kind = RequestKind::LoadImage;
  std::string subject;  // what the request is about (an URI, a resource path); may be empty
};

class PermissionContext {
 public:
  static PermissionContext permissive() { return PermissionContext(true); }
  // Denies everything except the kinds allowed afterwards.
  static PermissionContext restricted() { return PermissionContext(false); }

  PermissionContext& allow(RequestKind kind);
  PermissionContext& deny(RequestKind kind);

  bool check(const Request& request) const;
  bool check(RequestKind kind) const { return check(Request{kind, {}}); }
  bool is_permissive() const { return denied_.empty() && all_allowed_; }
  friend bool operator==(const PermissionContext&, const PermissionContext&) = default;

 private:
  explicit PermissionContext(bool all) : all_allowed_(all) {}
  bool all_allowed_ = true;
  std::set<RequestKind> allowed_;
  std::set<RequestKind> denied_;
};

}  // namespace vesk_ui::permissions
