/*
 * Describes, for each chat record, how the engine in json_engine.hpp writes and reads it. Each
 * Schema specialization gives a Kind, an expected description string, and, for record types, a
 * name, a deny_unknown flag and a tuple of fields. Those fields are built with required, optional
 * or defaulted and listed in the order they are written. Unit enums map their cases to two
 * parallel name arrays. Internally tagged unions pair a tag_key on the union with a tag on each
 * variant struct. Externally tagged unions declare only a kind and a name, and each variant struct
 * carries its own name.
 */
#pragma once
// How each chat record is written and read: names, field order, presence rules. The engine in
// json_engine.hpp does the rest.

#include <array>
#include <string_view>
#include <tuple>

#include "records/agent_work.hpp"
#include "records/call_continuation.hpp"
#include "records/chat_action.hpp"
#include "records/chat_operation.hpp"
#include "records/chat_records.hpp"
#include "records/json_engine.hpp"

namespace chat::json {
// Messages

template <>
struct Schema<ChannelKind> {
  // UnitEnum schemas carry no fields tuple; a case is identified only through the names arrays
  // below.
  static constexpr Kind kind = Kind::UnitEnum;
  static constexpr std::string_view expected = "enum ChannelKind";
  // The names array holds the case names used in JSON text, and debug_names holds the ones used by
  // the debug form. Here both list the same two entries in the same order, so a ChannelKind prints
  // the same way in both forms; ReasoningRoute below is where the two arrays differ.
  static constexpr std::array<std::string_view, 2> names = {"Text", "Voice"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Text", "Voice"};
};

template <>
struct Schema<SpanUnit> {
  static constexpr Kind kind = Kind::UnitEnum;
  static constexpr std::string_view expected = "enum SpanUnit";
  // As with ChannelKind, the two arrays hold identical entries, so "Chars" and "Bytes" appear
  // unchanged in both JSON and debug output.
  static constexpr std::array<std::string_view, 2> names = {"Chars", "Bytes"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Chars", "Bytes"};
};

template <>
struct Schema<Attachment::Image> {
  // Attachment::Image is one variant of the externally tagged Attachment union. Its name "Image"
  // is the variant's own name, since the union schema declares no per-variant tags.
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Image";
  static constexpr std::string_view expected = "struct variant Attachment::Image";
  // With deny_unknown false, members not listed in fields are not refused when an Image is read.
  // The comment above the call continuation schemas describes the opposite setting.
  static constexpr bool deny_unknown = false;
  // All four members are required, and the tuple order name, blob, w, h is the order they are
  // written.
  static constexpr auto fields = std::make_tuple(
      required("name", &Attachment::Image::name), required("blob", &Attachment::Image::blob),
      required("w", &Attachment::Image::w), required("h", &Attachment::Image::h));
};

template <>
struct Schema<Attachment::Video> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Video";
  static constexpr std::string_view expected = "struct variant Attachment::Video";
  static constexpr bool deny_unknown = false;
  // Video repeats Image's four members in the same order and adds size as a fifth required member.
  static constexpr auto fields = std::make_tuple(
      required("name", &Attachment::Video::name), required("blob", &Attachment::Video::blob),
      required("w", &Attachment::Video::w), required("h", &Attachment::Video::h),
      required("size", &Attachment::Video::size));
};

template <>
struct Schema<Attachment::File> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "File";
  static constexpr std::string_view expected = "struct variant Attachment::File";
  static constexpr bool deny_unknown = false;
  // File keeps name, blob and size but has no w or h, so a File document needs exactly these three
  // members.
  static constexpr auto fields = std::make_tuple(required("name", &Attachment::File::name),
                                                 required("blob", &Attachment::File::blob),
                                                 required("size", &Attachment::File::size));
};

template <>
struct Schema<Attachment> {
  // An ExternalUnion schema declares no expected string, tag_key or fields. Its variants are
  // described only through their own Schema specializations, each with a name such as "Image",
  // "Video" or "File".
  static constexpr Kind kind = Kind::ExternalUnion;
  static constexpr std::string_view name = "Attachment";
};

template <>
struct Schema<Mention> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Mention";
  static constexpr std::string_view expected = "struct Mention";
  static constexpr bool deny_unknown = false;
  // Every Mention member is required, so a document missing any of user, start, len or is_agent
  // fails to read rather than taking a default.
  static constexpr auto fields =
      std::make_tuple(required("user", &Mention::user), required("start", &Mention::start),
                      required("len", &Mention::len), required("is_agent", &Mention::is_agent));
};

template <>
struct Schema<Span> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Span";
  static constexpr std::string_view expected = "struct Span";
  static constexpr bool deny_unknown = false;
  // The unit member nests the SpanUnit enum above, so its value is one of the names in that
  // schema's names array.
  static constexpr auto fields = std::make_tuple(
      required("start", &Span::start), required("end", &Span::end), required("unit", &Span::unit));
};

template <>
struct Schema<ResourceRef> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "ResourceRef";
  static constexpr std::string_view expected = "struct ResourceRef";
  static constexpr bool deny_unknown = false;
  // Three members are required. The span member uses optional, a presence rule separate from
  // required and defaulted, which makes ResourceRef the first schema here whose member need not
  // appear.
  static constexpr auto fields =
      std::make_tuple(required("kind", &ResourceRef::kind), required("id", &ResourceRef::id),
                      required("label", &ResourceRef::label), optional("span", &ResourceRef::span));
};

// Agent work

template <>
struct Schema<AgentWorkState::Taken> {
  // Each AgentWorkState variant is a Struct carrying both a name and a tag. The name follows the
  // C++ type, while the lowercase tag is what the union's tag_key selects on.
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Taken";
  // The tag "taken" is matched under the union's tag_key "state", so a document whose "state"
  // member holds "taken" selects this variant.
  static constexpr std::string_view tag = "taken";
  static constexpr std::string_view expected = "struct variant AgentWorkState::Taken";
  static constexpr bool deny_unknown = false;
  // An empty fields tuple means Taken contributes no members besides the tag.
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Schema<AgentWorkState::Waiting> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Waiting";
  static constexpr std::string_view tag = "waiting";
  static constexpr std::string_view expected = "struct variant AgentWorkState::Waiting";
  static constexpr bool deny_unknown = false;
  // Waiting is the only AgentWorkState variant with an app member, and that member is required.
  static constexpr auto fields = std::make_tuple(required("app", &AgentWorkState::Waiting::app));
};

template <>
struct Schema<AgentWorkState::Doing> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Doing";
  static constexpr std::string_view tag = "doing";
  static constexpr std::string_view expected = "struct variant AgentWorkState::Doing";
  static constexpr bool deny_unknown = false;
  // Doing requires both did and about. Done below keeps did but has no about.
  static constexpr auto fields = std::make_tuple(required("did", &AgentWorkState::Doing::did),
                                                 required("about", &AgentWorkState::Doing::about));
};

template <>
struct Schema<AgentWorkState::Done> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Done";
  static constexpr std::string_view tag = "done";
  static constexpr std::string_view expected = "struct variant AgentWorkState::Done";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(required("did", &AgentWorkState::Done::did));
};

template <>
struct Schema<AgentWorkState::Refused> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Refused";
  // AgentStepOutcome has a variant with the same tag "refused". The two never clash because each
  // union resolves tags only among its own variants.
  static constexpr std::string_view tag = "refused";
  static constexpr std::string_view expected = "struct variant AgentWorkState::Refused";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Schema<AgentWorkState> {
  // An InternalUnion schema stores the discriminating tag inside the variant's own object, under
  // tag_key, as the expected string "internally tagged enum" states.
  static constexpr Kind kind = Kind::InternalUnion;
  static constexpr std::string_view name = "AgentWorkState";
  // AgentWork also has a member named "state" that holds this union. The key "state" therefore
  // appears both as AgentWork's member and as the tag key inside that member's value.
  static constexpr std::string_view tag_key = "state";
  static constexpr std::string_view expected = "internally tagged enum AgentWorkState";
};

template <>
struct Schema<ReasoningRoute> {
  static constexpr Kind kind = Kind::UnitEnum;
  static constexpr std::string_view expected = "enum ReasoningRoute";
  // Unlike ChannelKind and SpanUnit, the written names are lowercase while debug_names are
  // capitalized. JSON text reads and writes "model" or "floor", whereas operator<< in records.cpp
  // prints "Model" or "Floor".
  static constexpr std::array<std::string_view, 2> names = {"model", "floor"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Model", "Floor"};
};

template <>
struct Schema<AgentReasoning> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "AgentReasoning";
  static constexpr std::string_view expected = "struct AgentReasoning";
  static constexpr bool deny_unknown = false;
  // The route member must be present. why uses defaulted with no third argument, whereas AgentStep
  // and AgentWork pass true to defaulted.
  static constexpr auto fields = std::make_tuple(required("route", &AgentReasoning::route),
                                                 defaulted("why", &AgentReasoning::why));
};

template <>
struct Schema<AgentStepOutcome::Asked> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Asked";
  // The tag "asked" selects this variant under the union's tag_key "outcome". Asked, Applied and
  // NoChange all have empty field tuples, so they differ only in their tag.
  static constexpr std::string_view tag = "asked";
  static constexpr std::string_view expected = "struct variant AgentStepOutcome::Asked";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Schema<AgentStepOutcome::Applied> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Applied";
  static constexpr std::string_view tag = "applied";
  static constexpr std::string_view expected = "struct variant AgentStepOutcome::Applied";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Schema<AgentStepOutcome::NoChange> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "NoChange";
  // The tag is "no_change" with an underscore, while the name is "NoChange". Text must carry the
  // tag form to select this variant.
  static constexpr std::string_view tag = "no_change";
  static constexpr std::string_view expected = "struct variant AgentStepOutcome::NoChange";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple();
};

template <>
struct Schema<AgentStepOutcome::Refused> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "Refused";
  static constexpr std::string_view tag = "refused";
  static constexpr std::string_view expected = "struct variant AgentStepOutcome::Refused";
  static constexpr bool deny_unknown = false;
  // Refused is the only AgentStepOutcome variant with a member, and its why is required here. This
  // differs from AgentReasoning, where why is defaulted.
  static constexpr auto fields = std::make_tuple(required("why", &AgentStepOutcome::Refused::why));
};

template <>
struct Schema<AgentStepOutcome> {
  // The union's tag_key is "outcome", which is also the name of AgentStep's member holding this
  // union. As with AgentWork's "state", the same key appears at two levels.
  static constexpr Kind kind = Kind::InternalUnion;
  static constexpr std::string_view name = "AgentStepOutcome";
  static constexpr std::string_view tag_key = "outcome";
  static constexpr std::string_view expected = "internally tagged enum AgentStepOutcome";
};

template <>
struct Schema<AgentStep> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "AgentStep";
  static constexpr std::string_view expected = "struct AgentStep";
  static constexpr bool deny_unknown = false;
  // The fields id and sequence use defaulted with a third argument true and come first in the
  // written order. They are followed by three required members, the last being the internally
  // tagged outcome.
  static constexpr auto fields = std::make_tuple(
      defaulted("id", &AgentStep::id, true), defaulted("sequence", &AgentStep::sequence, true),
      required("resource", &AgentStep::resource), required("label", &AgentStep::label),
      required("outcome", &AgentStep::outcome));
};

template <>
struct Schema<AgentWork> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "AgentWork";
  static constexpr std::string_view expected = "struct AgentWork";
  static constexpr bool deny_unknown = false;
  // The fields state and since are required. reasoning and trace are defaulted with the third
  // argument true, and the resulting field order is state, since, reasoning, trace.
  static constexpr auto fields =
      std::make_tuple(required("state", &AgentWork::state), required("since", &AgentWork::since),
                      defaulted("reasoning", &AgentWork::reasoning, true),
                      defaulted("trace", &AgentWork::trace, true));
};

template <>
struct Schema<StoredAgentTransition> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "StoredAgentTransition";
  static constexpr std::string_view expected = "struct StoredAgentTransition";
  static constexpr bool deny_unknown = false;
  // StoredAgentTransition lists only AgentWork's first two members, state and since. Because
  // deny_unknown is false, an AgentWork document that also carries reasoning and trace still fits
  // this schema, and those extra members are not refused.
  static constexpr auto fields = std::make_tuple(required("state", &StoredAgentTransition::state),
                                                 required("since", &StoredAgentTransition::since));
};

// Call continuation: unknown members are refused at every level

template <>
struct Schema<RealtimeMediaFacets> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "RealtimeMediaFacets";
  static constexpr std::string_view expected = "struct RealtimeMediaFacets";
  // deny_unknown is true, so a RealtimeMediaFacets document with any member beyond these four is
  // refused.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::make_tuple(required("microphone", &RealtimeMediaFacets::microphone),
                      required("camera", &RealtimeMediaFacets::camera),
                      required("screen_share", &RealtimeMediaFacets::screen_share),
                      required("share_audio", &RealtimeMediaFacets::share_audio));
};

template <>
struct Schema<RealtimeControlIntent> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "RealtimeControlIntent";
  static constexpr std::string_view expected = "struct RealtimeControlIntent";
  // Like the facets schema, this refuses unknown members and requires all four members. The two
  // schemas share the same order of microphone, camera, screen share and share audio.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::make_tuple(required("microphone_muted", &RealtimeControlIntent::microphone_muted),
                      required("camera_muted", &RealtimeControlIntent::camera_muted),
                      required("screen_share_paused", &RealtimeControlIntent::screen_share_paused),
                      required("share_audio_muted", &RealtimeControlIntent::share_audio_muted));
};

template <>
struct Schema<ChatCallContinuation> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "ChatCallContinuation";
  static constexpr std::string_view expected = "struct ChatCallContinuation";
  // deny_unknown is true at the top level as well as inside media and controls. An unknown member
  // anywhere in a call continuation is therefore refused, not just one at the outermost object.
  static constexpr bool deny_unknown = true;
  // The media and controls members nest RealtimeMediaFacets and RealtimeControlIntent, so their
  // own schemas and their own deny_unknown settings apply to those values.
  static constexpr auto fields =
      std::make_tuple(required("workspace_id", &ChatCallContinuation::workspace_id),
                      required("channel_id", &ChatCallContinuation::channel_id),
                      required("media", &ChatCallContinuation::media),
                      required("controls", &ChatCallContinuation::controls));
};

// Actions

template <>
struct Schema<ChatAction::SendMessage> {
  // Each ChatAction variant is a Struct named after its C++ type. Unlike the internally tagged
  // variants, none of them carry a tag, because ChatAction is an external union.
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "SendMessage";
  static constexpr std::string_view expected = "struct variant ChatAction::SendMessage";
  static constexpr bool deny_unknown = false;
  // SendMessage mixes all three presence rules. Five members are required, parent and attachment
  // are optional, and mentions and reference are defaulted, so a minimal message needs only
  // channel, id, author, ts and text.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::SendMessage::channel),
                      required("id", &ChatAction::SendMessage::id),
                      required("author", &ChatAction::SendMessage::author),
                      required("ts", &ChatAction::SendMessage::ts),
                      required("text", &ChatAction::SendMessage::text),
                      optional("parent", &ChatAction::SendMessage::parent),
                      optional("attachment", &ChatAction::SendMessage::attachment),
                      defaulted("mentions", &ChatAction::SendMessage::mentions),
                      defaulted("reference", &ChatAction::SendMessage::reference));
};

template <>
struct Schema<ChatAction::EditMessage> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "EditMessage";
  static constexpr std::string_view expected = "struct variant ChatAction::EditMessage";
  static constexpr bool deny_unknown = false;
  // EditMessage lists ts after text, while SendMessage lists it before text. Each schema writes
  // members in its own tuple order.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::EditMessage::channel),
                      required("id", &ChatAction::EditMessage::id),
                      required("text", &ChatAction::EditMessage::text),
                      required("ts", &ChatAction::EditMessage::ts));
};

template <>
struct Schema<ChatAction::DeleteMessage> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "DeleteMessage";
  static constexpr std::string_view expected = "struct variant ChatAction::DeleteMessage";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::DeleteMessage::channel),
                      required("id", &ChatAction::DeleteMessage::id));
};

template <>
struct Schema<ChatAction::AddReaction> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "AddReaction";
  static constexpr std::string_view expected = "struct variant ChatAction::AddReaction";
  static constexpr bool deny_unknown = false;
  // AddReaction and RemoveReaction have identical member lists in the same order. The variant name
  // is the only thing that tells the two apart.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::AddReaction::channel),
                      required("msg", &ChatAction::AddReaction::msg),
                      required("emoji", &ChatAction::AddReaction::emoji),
                      required("user", &ChatAction::AddReaction::user));
};

template <>
struct Schema<ChatAction::RemoveReaction> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "RemoveReaction";
  static constexpr std::string_view expected = "struct variant ChatAction::RemoveReaction";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::RemoveReaction::channel),
                      required("msg", &ChatAction::RemoveReaction::msg),
                      required("emoji", &ChatAction::RemoveReaction::emoji),
                      required("user", &ChatAction::RemoveReaction::user));
};

template <>
struct Schema<ChatAction::PinMessage> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "PinMessage";
  static constexpr std::string_view expected = "struct variant ChatAction::PinMessage";
  static constexpr bool deny_unknown = false;
  // Message-level actions here use msg for the message member, while SendMessage, EditMessage and
  // DeleteMessage use id.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::PinMessage::channel),
                      required("msg", &ChatAction::PinMessage::msg),
                      required("pinned", &ChatAction::PinMessage::pinned));
};

template <>
struct Schema<ChatAction::CreateChannel> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "CreateChannel";
  static constexpr std::string_view expected = "struct variant ChatAction::CreateChannel";
  static constexpr bool deny_unknown = false;
  // The kind member holds a ChannelKind, so its value is one of the names "Text" or "Voice" from
  // that enum's schema.
  static constexpr auto fields =
      std::make_tuple(required("workspace", &ChatAction::CreateChannel::workspace),
                      required("category", &ChatAction::CreateChannel::category),
                      required("id", &ChatAction::CreateChannel::id),
                      required("name", &ChatAction::CreateChannel::name),
                      required("kind", &ChatAction::CreateChannel::kind));
};

template <>
struct Schema<ChatAction::CreateCategory> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "CreateCategory";
  static constexpr std::string_view expected = "struct variant ChatAction::CreateCategory";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("workspace", &ChatAction::CreateCategory::workspace),
                      required("id", &ChatAction::CreateCategory::id),
                      required("name", &ChatAction::CreateCategory::name));
};

template <>
struct Schema<ChatAction::RenameCategory> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "RenameCategory";
  static constexpr std::string_view expected = "struct variant ChatAction::RenameCategory";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &ChatAction::RenameCategory::id),
                      required("name", &ChatAction::RenameCategory::name));
};

template <>
struct Schema<ChatAction::DeleteCategory> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "DeleteCategory";
  static constexpr std::string_view expected = "struct variant ChatAction::DeleteCategory";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(required("id", &ChatAction::DeleteCategory::id));
};

template <>
struct Schema<ChatAction::SetCategoryCollapsed> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "SetCategoryCollapsed";
  static constexpr std::string_view expected = "struct variant ChatAction::SetCategoryCollapsed";
  static constexpr bool deny_unknown = false;
  // Several category and channel actions identify their target with a single required id and carry
  // no workspace or channel member.
  static constexpr auto fields =
      std::make_tuple(required("id", &ChatAction::SetCategoryCollapsed::id),
                      required("collapsed", &ChatAction::SetCategoryCollapsed::collapsed));
};

template <>
struct Schema<ChatAction::ReorderChannel> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "ReorderChannel";
  static constexpr std::string_view expected = "struct variant ChatAction::ReorderChannel";
  static constexpr bool deny_unknown = false;
  // ReorderChannel's up member is required, so a reorder document must state its direction
  // explicitly.
  static constexpr auto fields = std::make_tuple(required("id", &ChatAction::ReorderChannel::id),
                                                 required("up", &ChatAction::ReorderChannel::up));
};

template <>
struct Schema<ChatAction::RenameChannel> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "RenameChannel";
  static constexpr std::string_view expected = "struct variant ChatAction::RenameChannel";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &ChatAction::RenameChannel::id),
                      required("name", &ChatAction::RenameChannel::name));
};

template <>
struct Schema<ChatAction::DeleteChannel> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "DeleteChannel";
  static constexpr std::string_view expected = "struct variant ChatAction::DeleteChannel";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::make_tuple(required("id", &ChatAction::DeleteChannel::id));
};

template <>
struct Schema<ChatAction::ArchiveChannel> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "ArchiveChannel";
  static constexpr std::string_view expected = "struct variant ChatAction::ArchiveChannel";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("id", &ChatAction::ArchiveChannel::id),
                      required("archived", &ChatAction::ArchiveChannel::archived));
};

template <>
struct Schema<ChatAction::MarkRead> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "MarkRead";
  static constexpr std::string_view expected = "struct variant ChatAction::MarkRead";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::MarkRead::channel),
                      required("user", &ChatAction::MarkRead::user),
                      required("count", &ChatAction::MarkRead::count));
};

template <>
struct Schema<ChatAction::SetAgentWork> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "SetAgentWork";
  static constexpr std::string_view expected = "struct variant ChatAction::SetAgentWork";
  static constexpr bool deny_unknown = false;
  // work holds an AgentWork, so that schema's nested rules apply, including the doubled "state"
  // key. say is the one defaulted member of this action.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::SetAgentWork::channel),
                      required("msg", &ChatAction::SetAgentWork::msg),
                      required("work", &ChatAction::SetAgentWork::work),
                      defaulted("say", &ChatAction::SetAgentWork::say));
};

template <>
struct Schema<ChatAction::JoinCall> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "JoinCall";
  static constexpr std::string_view expected = "struct variant ChatAction::JoinCall";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::JoinCall::channel),
                      required("user", &ChatAction::JoinCall::user));
};

template <>
struct Schema<ChatAction::LeaveCall> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "LeaveCall";
  static constexpr std::string_view expected = "struct variant ChatAction::LeaveCall";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::LeaveCall::channel),
                      required("user", &ChatAction::LeaveCall::user));
};

template <>
struct Schema<ChatAction::SetCallState> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "SetCallState";
  static constexpr std::string_view expected = "struct variant ChatAction::SetCallState";
  static constexpr bool deny_unknown = false;
  // SetCallState requires all six members, so a partial state update with only some of talking,
  // muted, deafened and audio_only does not read.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::SetCallState::channel),
                      required("user", &ChatAction::SetCallState::user),
                      required("talking", &ChatAction::SetCallState::talking),
                      required("muted", &ChatAction::SetCallState::muted),
                      required("deafened", &ChatAction::SetCallState::deafened),
                      required("audio_only", &ChatAction::SetCallState::audio_only));
};

template <>
struct Schema<ChatAction::SetScreenShare> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "SetScreenShare";
  static constexpr std::string_view expected = "struct variant ChatAction::SetScreenShare";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::SetScreenShare::channel),
                      required("user", &ChatAction::SetScreenShare::user),
                      required("sharing", &ChatAction::SetScreenShare::sharing));
};

template <>
struct Schema<ChatAction::SetCallTicket> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "SetCallTicket";
  static constexpr std::string_view expected = "struct variant ChatAction::SetCallTicket";
  static constexpr bool deny_unknown = false;
  // channel, user and the third member are all required.
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatAction::SetCallTicket::channel),
                      required("user", &ChatAction::SetCallTicket::user),
                      required("ticket", &ChatAction::SetCallTicket::ticket));
};

template <>
struct Schema<ChatAction> {
  // ChatAction, like Attachment and ChatOperation, is an ExternalUnion with only a kind and a
  // name. It relies entirely on the variant schemas above, each identified by its name.
  static constexpr Kind kind = Kind::ExternalUnion;
  static constexpr std::string_view name = "ChatAction";
};

// Operations

template <>
struct Schema<ChatOperation::OpenWorkspace> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "OpenWorkspace";
  static constexpr std::string_view expected = "struct variant ChatOperation::OpenWorkspace";
  static constexpr bool deny_unknown = false;
  // OpenWorkspace and OpenPerson each have a single required member, the smallest of the operation
  // variants.
  static constexpr auto fields =
      std::make_tuple(required("workspace", &ChatOperation::OpenWorkspace::workspace));
};

template <>
struct Schema<ChatOperation::OpenChannel> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "OpenChannel";
  static constexpr std::string_view expected = "struct variant ChatOperation::OpenChannel";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("workspace", &ChatOperation::OpenChannel::workspace),
                      required("channel", &ChatOperation::OpenChannel::channel));
};

template <>
struct Schema<ChatOperation::OpenCategory> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "OpenCategory";
  static constexpr std::string_view expected = "struct variant ChatOperation::OpenCategory";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("workspace", &ChatOperation::OpenCategory::workspace),
                      required("category", &ChatOperation::OpenCategory::category));
};

template <>
struct Schema<ChatOperation::RevealMessage> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "RevealMessage";
  static constexpr std::string_view expected = "struct variant ChatOperation::RevealMessage";
  static constexpr bool deny_unknown = false;
  // RevealMessage requires workspace, channel and message but marks parent optional, matching how
  // SendMessage treats parent.
  static constexpr auto fields =
      std::make_tuple(required("workspace", &ChatOperation::RevealMessage::workspace),
                      required("channel", &ChatOperation::RevealMessage::channel),
                      required("message", &ChatOperation::RevealMessage::message),
                      optional("parent", &ChatOperation::RevealMessage::parent));
};

template <>
struct Schema<ChatOperation::OpenPerson> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "OpenPerson";
  static constexpr std::string_view expected = "struct variant ChatOperation::OpenPerson";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("user", &ChatOperation::OpenPerson::user));
};

template <>
struct Schema<ChatOperation::ImportAttachment> {
  static constexpr Kind kind = Kind::Struct;
  static constexpr std::string_view name = "ImportAttachment";
  static constexpr std::string_view expected = "struct variant ChatOperation::ImportAttachment";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::make_tuple(required("channel", &ChatOperation::ImportAttachment::channel),
                      required("path", &ChatOperation::ImportAttachment::path));
};

template <>
struct Schema<ChatOperation> {
  // ChatOperation is the third external union in this file. Its variants are the six Struct
  // schemas above, identified by their names.
  static constexpr Kind kind = Kind::ExternalUnion;
  static constexpr std::string_view name = "ChatOperation";
};

}  // namespace chat::json
