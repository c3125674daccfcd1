// Killing the program in the middle of a burst of writes loses nothing from earlier turns.
#include <gtest/gtest.h>

#include <set>

#include "actions/builders.hpp"
#include "app/startup.hpp"
#include "doc/readers.hpp"
#include "process.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using namespace chat::testing;

// The child: the app on the data directory's store, one message per turn, each turn flushed as
// the host does, then the turn's number reported on `report`.
[[noreturn]] void write_turns(const fs::path& data, int report) {
  auto opened = vesk_ui::persist::open_in(data, nullptr);
  if (!opened) ::_exit(3);
  vesk_ui::state::State state(std::move(*opened));
  ChatApp app = initial_app_state();
  app.live = true;
  app.local_identity = LocalIdentity{"u_writer", "Writer", "W", 1};
  app.selected_workspace.clear();
  app.current_workspace.clear();
  app.current_channel.clear();
  app.open_thread.reset();
  app.sync(state);
  if (!state.flush()) ::_exit(4);
  for (std::uint32_t turn = 0;; ++turn) {
    // A burst: several messages in one turn.
    for (int k = 0; k < 3; ++k) {
      std::string id = "m_turn_" + std::to_string(turn) + "_" + std::to_string(k);
      app.dispatch(state, send_message_action(app.current_channel, id, app.local_identity.id,
                                              1700000000 + turn, "turn " + id, std::nullopt,
                                              std::nullopt, {}));
    }
    app.sync(state);
    if (!state.flush()) ::_exit(5);
    if (::write(report, &turn, sizeof turn) != sizeof turn) ::_exit(6);
  }
}

TEST(AppCrash, KillNineLosesNoEarlierTurn) {
  for (std::uint32_t kill_after : {5u, 40u}) {
    SCOPED_TRACE(kill_after);
    AppDir dir;
    const fs::path data = dir.path() / "data";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      write_turns(data, fds[1]);
    }
    ::close(fds[1]);
    std::uint32_t last = 0;
    bool any = false;
    while (!any || last < kill_after) {
      std::uint32_t turn = 0;
      ASSERT_EQ(::read(fds[0], &turn, sizeof turn), ssize_t(sizeof turn)) << "child ended early";
      last = turn;
      any = true;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto opened = vesk_ui::persist::open_in(data, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    std::set<std::string> ids;
    for (const auto& c : doc_read_channels(opened->document))
      for (const auto& m : doc_read_messages(opened->document, c.id)) ids.insert(m.id);
    for (std::uint32_t turn = 0; turn <= last; ++turn)
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(ids.contains("m_turn_" + std::to_string(turn) + "_" + std::to_string(k)))
            << "turn " << turn;
  }
}

}  // namespace
}  // namespace chat
