#include "automerge/document.hpp"

namespace automerge {

struct Document::Impl {
  ActorId actor;
};

namespace {
const std::string kTodo = "not implemented yet";
}

Document::Document() : Document(ActorId::random()) {}
Document::Document(ActorId actor) : impl_(std::make_unique<Impl>(Impl{std::move(actor)})) {}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document Document::fork() {
  return Document();
}
const ActorId& Document::actor() const {
  return impl_->actor;
}
void Document::set_actor(ActorId actor) {
  impl_->actor = std::move(actor);
}
std::optional<Value> Document::get(const ObjId&, std::string_view) const {
  return std::nullopt;
}
std::optional<Value> Document::get(const ObjId&, std::size_t) const {
  return std::nullopt;
}
std::vector<ValueWithId> Document::get_all(const ObjId&, std::string_view) const {
  return {};
}
std::vector<ValueWithId> Document::get_all(const ObjId&, std::size_t) const {
  return {};
}
std::vector<std::string> Document::keys(const ObjId&) const {
  return {};
}
std::size_t Document::length(const ObjId&) const {
  return 0;
}
std::expected<std::string, std::string> Document::text(const ObjId&) const {
  return std::unexpected(kTodo);
}
std::optional<ObjType> Document::object_type(const ObjId&) const {
  return std::nullopt;
}
std::expected<void, std::string> Document::put(const ObjId&, std::string_view, ScalarValue) {
  return std::unexpected(kTodo);
}
std::expected<ObjId, std::string> Document::put_object(const ObjId&, std::string_view, ObjType) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::put(const ObjId&, std::size_t, ScalarValue) {
  return std::unexpected(kTodo);
}
std::expected<ObjId, std::string> Document::put_object(const ObjId&, std::size_t, ObjType) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::insert(const ObjId&, std::size_t, ScalarValue) {
  return std::unexpected(kTodo);
}
std::expected<ObjId, std::string> Document::insert_object(const ObjId&, std::size_t, ObjType) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::splice_text(const ObjId&, std::size_t, std::size_t,
                                                       std::string_view) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::increment(const ObjId&, std::string_view, std::int64_t) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::increment(const ObjId&, std::size_t, std::int64_t) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::delete_key(const ObjId&, std::string_view) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::delete_index(const ObjId&, std::size_t) {
  return std::unexpected(kTodo);
}
std::optional<ChangeHash> Document::commit(std::optional<std::string>,
                                           std::optional<std::int64_t>) {
  return std::nullopt;
}
std::size_t Document::pending_ops() const {
  return 0;
}
std::vector<ChangeHash> Document::get_heads() {
  return {};
}
std::vector<Bytes> Document::get_changes(std::span<const ChangeHash>) {
  return {};
}
std::vector<ChangeHash> Document::get_missing_deps(std::span<const ChangeHash>) const {
  return {};
}
std::expected<void, std::string> Document::apply_changes(std::span<const Bytes>) {
  return std::unexpected(kTodo);
}
std::expected<void, std::string> Document::merge(Document&) {
  return std::unexpected(kTodo);
}
Bytes Document::save() {
  return {};
}
Bytes Document::save_incremental() {
  return {};
}
std::expected<Document, std::string> Document::load(std::span<const std::uint8_t>) {
  return std::unexpected(kTodo);
}
std::size_t Document::op_count() const {
  return 0;
}
std::size_t Document::change_count() const {
  return 0;
}

}  // namespace automerge
