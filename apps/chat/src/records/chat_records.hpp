#pragma once
// The small records that messages carry: channel kind, attachment, mention, span and resource
// reference.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_forms.hpp"

namespace chat {

enum class ChannelKind : std::uint8_t { Text, Voice };

enum class SpanUnit : std::uint8_t { Chars, Bytes };

namespace attachment {

struct Image {
  std::string name;
  std::string blob;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Image&) const = default;
};
struct Video {
  std::string name;
  std::string blob;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint64_t size = 0;
  bool operator==(const Video&) const = default;
};
struct File {
  std::string name;
  std::string blob;
  std::uint64_t size = 0;
  bool operator==(const File&) const = default;
};

}  // namespace attachment

// The one attachment a message may carry. `blob` is the content's blob id (64 hex digits).
struct Attachment {
  using Image = attachment::Image;
  using Video = attachment::Video;
  using File = attachment::File;

  std::variant<Image, Video, File> value;
  bool operator==(const Attachment&) const = default;
};

// A user or agent named in a message text; `start` and `len` count bytes of the UTF-8 text.
struct Mention {
  std::string user;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  bool is_agent = false;
  bool operator==(const Mention&) const = default;
};

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SpanUnit unit = SpanUnit::Chars;
  bool operator==(const Span&) const = default;
};

// What a message refers to; `span` narrows it to a stretch of the resource's text.
struct ResourceRef {
  std::string kind;
  std::string id;
  std::string label;
  std::optional<Span> span;
  bool operator==(const ResourceRef&) const = default;
};

std::string resource_ref_to_json(const ResourceRef& ref);
JsonResult<ResourceRef> resource_ref_from_json(std::string_view text);

std::ostream& operator<<(std::ostream& os, ChannelKind v);
std::ostream& operator<<(std::ostream& os, SpanUnit v);
std::ostream& operator<<(std::ostream& os, const Attachment& v);
std::ostream& operator<<(std::ostream& os, const Mention& v);
std::ostream& operator<<(std::ostream& os, const Span& v);
std::ostream& operator<<(std::ostream& os, const ResourceRef& v);

}  // namespace chat
