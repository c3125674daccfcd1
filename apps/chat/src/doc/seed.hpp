// Filling a workspace document that must not be shown empty: the home workspace around the local
// user, or the demo content of the screenshot scenes; keeping the local user's record current;
// and the one-time move of demo attachment references from "path" to "blob".
#pragma once

#include <cstdint>
#include <string_view>

#include "doc/access.hpp"
#include "doc/view_model.hpp"
#include "identity/identity.hpp"

namespace chat {

// The ROOT "seeded" flag; once set, neither seeder writes anything.
bool doc_is_seeded(const Document& doc);

// "My Workspace" with a text channel "general" and a voice channel "Lounge".
void seed_home_workspace(Document& doc, std::string_view user_id, std::string_view name,
                         std::string_view initials);

// Three workspaces, six people, thirteen channels, a running call and a design conversation.
void seed_demo_data(Document& doc);

// Makes users[id] carry exactly these four values, writing only those that differ. Returns
// whether anything was written. The "agent" key is never touched.
bool doc_upsert_local_user(Document& doc, std::string_view id, std::string_view name,
                           std::string_view initials, std::int64_t color_idx,
                           PresenceStatus status);

// Moves up to 32 demo references ("vesk-demo://...") from an attachment's "path" to its "blob".
void migrate_demo_attachment_paths(Document& doc);

// The local user of the screenshot mode.
LocalIdentity default_local_person();

// The flags the application keeps for the seeding step of a turn.
struct SeedingState {
  bool live = false;          // built for interactive use
  bool starter_seed = false;  // screenshot of a first start: the home workspace, not the demo
  bool attachments_migrated = false;
};

// The seeding step run early in every turn: seeds when needed, keeps the local user's record
// current (live mode), and runs the attachment migration once per run.
void run_seeding_step(Document& doc, SeedingState& state, const LocalIdentity& local);

// Ids of the demo content that other parts of the program (scenes, tests) refer to.
namespace demo {
inline constexpr std::string_view kLocalUser = "u_me";
inline constexpr std::string_view kPerson1 = "u_mara";
inline constexpr std::string_view kPerson2 = "u_theo";
inline constexpr std::string_view kPerson3 = "u_priya";
inline constexpr std::string_view kPerson4 = "u_jonas";
inline constexpr std::string_view kPerson5 = "u_lena";
}  // namespace demo

}  // namespace chat
