// framework/headless_app_test.cpp
// The application core through the headless realisation: command delivery,
// events, the setup hook, window records and the exit sequence.
#include "framework/headless_app.h"

#include <gtest/gtest.h>

#include <future>

#include "framework/headless_app_test_support.h"

namespace kavro::framework {
namespace {

using test::call;

WindowConfig window_named(std::string label) {
  WindowConfig config;
  config.label = std::move(label);
  config.width = 690;
  config.height = 450;
  config.min_width = 560;
  config.min_height = 400;
  return config;
}

AppCore::Options options_with(AppHooks hooks, std::vector<std::string> labels = {"main"}) {
  AppCore::Options options;
  options.hooks = std::move(hooks);
  for (auto& l : labels) options.windows.push_back(window_named(l));
  return options;
}

TEST(HeadlessApp, UnknownCommandsAreAnsweredByTheFramework) {
  AppHooks hooks;
  hooks.command_handler = [](App&) { return [](Invocation) { return false; }; };
  HeadlessApp app(options_with(hooks));
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(call(app, "Get_app_info").error(), "Command Get_app_info not found");
  EXPECT_EQ(call(app, "").error(), "Command  not found");
}

TEST(HeadlessApp, HandlerSeesTheCallingWindowAndAnswersOnce) {
  AppHooks hooks;
  std::string seen_window;
  hooks.command_handler = [&](App&) {
    return [&](Invocation inv) {
      seen_window = inv.window;
      inv.reply(Json(std::get<Json>(inv.payload)["n"].get<int>() + 1));
      inv.reply(Error("second answer is dropped"));
      return true;
    };
  };
  HeadlessApp app(options_with(hooks, {"main", "about"}));
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(*call(app, "add_one", {{"n", 41}}, "about"), Json(42));
  EXPECT_EQ(seen_window, "about");
}

TEST(HeadlessApp, CommandsFromOtherThreadsRunOnTheMainLoop) {
  AppHooks hooks;
  std::promise<bool> ran_on_main;
  hooks.command_handler = [&](App& app) {
    return [&](Invocation inv) {
      ran_on_main.set_value(app.on_main_thread());
      inv.reply(Json(nullptr));
      return true;
    };
  };
  HeadlessApp app(options_with(hooks));
  ASSERT_TRUE(app.start().ok());
  std::thread caller([&] {
    Invocation inv;
    inv.command = "x";
    inv.reply = [](Result<OrderedJson>) {};
    app.invoke(std::move(inv));
  });
  caller.join();
  app.run_until_idle();
  EXPECT_TRUE(ran_on_main.get_future().get());
}

TEST(HeadlessApp, WindowFrameworkCommandsActOnTheCallingWindow) {
  AppCore::Options options = options_with({});
  options.access = CommandAccess({{"plugin:window|minimize", {"main", "gone"}}}, {});
  HeadlessApp app(std::move(options));
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(*call(app, "plugin:window|minimize"), Json(nullptr));
  EXPECT_TRUE(app.window_state("main")->minimized);
  EXPECT_EQ(call(app, "plugin:window|minimize", Json::object(), "gone").error(),
            "window not found: gone");
  EXPECT_EQ(call(app, "plugin:window|minimize", Json::object(), "Main").error(),
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(call(app, "plugin:window|maximize").error(),
            "Command plugin:window|maximize not allowed by ACL");
}

TEST(HeadlessApp, SetupHookRunsOnceWhenTheLoopIsReadyAndTheWindowsExist) {
  AppHooks hooks;
  int runs = 0;
  bool saw_main = false;
  hooks.setup = [&](App& app) {
    ++runs;
    saw_main = app.window("main") != nullptr;
  };
  HeadlessApp app(options_with(hooks));
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(runs, 0);
  app.run_until_idle();
  app.run_until_idle();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(saw_main);
}

// A control-socket request can arrive before the loop starts: it waits for
// the setup hook (which opens what commands need), and early requests keep
// their order.
TEST(HeadlessApp, RequestsBeforeStartRunAfterTheSetupHookInOrder) {
  AppHooks hooks;
  std::vector<std::string> order;
  hooks.setup = [&](App&) { order.push_back("setup"); };
  hooks.command_handler = [&](App&) {
    return [&](Invocation inv) {
      order.push_back(inv.command);
      inv.reply(Json(nullptr));
      return true;
    };
  };
  hooks.seam = [&](App&, const Json& request, const ReplyFn& reply) {
    order.push_back(request["seam"].get<std::string>());
    reply(Json(nullptr));
    return true;
  };
  HeadlessApp app(options_with(hooks));
  for (const char* name : {"first", "second"}) {
    Invocation inv;
    inv.command = name;
    inv.reply = [](Result<OrderedJson>) {};
    app.invoke(std::move(inv));
  }
  app.handle_seam(Json{{"seam", "third"}}, [](Result<OrderedJson>) {});
  ASSERT_TRUE(app.start().ok());
  app.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "first", "second", "third"}));
}

TEST(HeadlessApp, EmitReachesEveryPageAndEveryTap) {
  HeadlessApp app(options_with({}, {"main", "about"}));
  ASSERT_TRUE(app.start().ok());
  std::vector<std::string> tapped;
  app.add_event_tap(
      [&](std::string_view e, const Json& p) { tapped.push_back(std::string(e) + p.dump()); });
  app.emit("kavro://window-effects", Json{{"material", "none"}});
  app.window("about")->emit("only-about", Json(1));
  EXPECT_EQ(tapped, (std::vector<std::string>{R"(kavro://window-effects{"material":"none"})",
                                              "only-about1"}));
  auto emitted = [&](const std::string& label) {
    std::vector<std::string> events;
    for (const Json& e : app.journal_of(label)) {
      if (e.value("op", "") == "emit") events.push_back(e["event"]);
    }
    return events;
  };
  EXPECT_EQ(emitted("main"), (std::vector<std::string>{"kavro://window-effects"}));
  EXPECT_EQ(emitted("about"), (std::vector<std::string>{"kavro://window-effects", "only-about"}));
}

TEST(HeadlessApp, WindowsKeepTheirLabelsAndDestroyedOnesRefuseWork) {
  HeadlessApp app(options_with({}));
  ASSERT_TRUE(app.start().ok());
  EXPECT_EQ(app.create_window(window_named("main")).error(),
            "a window with the label `main` already exists");
  Result<Window*> about = app.create_window(window_named("about"));
  ASSERT_TRUE(about.ok());
  ASSERT_TRUE((*about)->destroy().ok());
  EXPECT_EQ(app.window("about"), nullptr);
  EXPECT_EQ((*about)->show().message(), "window destroyed: about");
  EXPECT_EQ((*about)->is_visible().error(), "window destroyed: about");
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(app.create_window(window_named("about")).ok());  // the label is free again
}

// The destroyed event tells a window closed through a close request (the
// user's close) from one destroyed without one; a refused close destroys
// nothing.
TEST(HeadlessApp, ADestroyedWindowSaysWhetherItWasClosed) {
  AppHooks hooks;
  std::vector<std::string> events;
  hooks.window_event = [&](App&, Window& w, WindowEvent& e) {
    if (e.kind() == WindowEventKind::kCloseRequested && w.label() == "main") e.prevent_close();
    if (e.kind() == WindowEventKind::kDestroyed) {
      events.push_back(w.label() + (e.closed() ? " closed" : " destroyed"));
    }
  };
  HeadlessApp app(options_with(hooks, {"main", "about", "feedback"}));
  ASSERT_TRUE(app.start().ok());
  struct Case {
    const char* label;
    bool by_close;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"main", true, {}},  // refused: still there
      {"about", true, {"about closed"}},
      {"feedback", false, {"feedback destroyed"}},
      {"main", false, {"main destroyed"}},
  };
  for (const Case& c : cases) {
    events.clear();
    Window* w = app.window(c.label);
    ASSERT_NE(w, nullptr) << c.label;
    ASSERT_TRUE((c.by_close ? w->close() : w->destroy()).ok()) << c.label;
    app.run_until_idle();
    EXPECT_EQ(events, c.events) << c.label << (c.by_close ? " by close" : " by destroy");
  }
}

TEST(HeadlessApp, FocusMovesBetweenWindowsWithEvents) {
  AppHooks hooks;
  std::vector<std::string> events;
  hooks.window_event = [&](App&, Window& w, WindowEvent& e) {
    if (e.kind() == WindowEventKind::kFocused) events.push_back(w.label() + " focused");
    if (e.kind() == WindowEventKind::kUnfocused) events.push_back(w.label() + " unfocused");
  };
  HeadlessApp app(options_with(hooks, {"main", "about"}));
  ASSERT_TRUE(app.start().ok());
  app.run_until_idle();
  events.clear();  // "about" took the focus when it was created
  ASSERT_TRUE(app.window("main")->set_focus().ok());
  app.run_until_idle();
  ASSERT_TRUE(app.window("main")->minimize().ok());
  app.run_until_idle();
  EXPECT_EQ(events,
            (std::vector<std::string>{"about unfocused", "main focused", "main unfocused"}));
}

TEST(HeadlessApp, ExplicitExitEndsTheLoopWithItsCode) {
  AppHooks hooks;
  std::vector<std::string> run_events;
  hooks.run_event = [&](App&, RunEvent& e) {
    run_events.push_back(e.kind() == RunEventKind::kExitRequested ? "requested"
                         : e.kind() == RunEventKind::kExit        ? "exit"
                                                                  : "reopen");
  };
  HeadlessApp app(options_with(hooks));
  std::thread stopper([&] { app.exit(7); });
  EXPECT_EQ(app.run(), 7);
  stopper.join();
  EXPECT_EQ(run_events, (std::vector<std::string>{"requested", "exit"}));
}

TEST(HeadlessApp, RestartEndsTheLoopAndIsRemembered) {
  HeadlessApp app(options_with({}));
  app.restart();
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(app.restart_requested());
}

TEST(HeadlessApp, DialogsAndTheOpenerAreRecorded) {
  HeadlessApp app(options_with({}));
  ASSERT_TRUE(app.start().ok());
  app.queue_dialog_answer("/home/user/Music");
  std::vector<std::optional<std::string>> answers;
  DialogRequest pick{DialogRequest::Kind::kOpenFolder, "Choose a vault", "", ""};
  app.show_dialog(pick, [&](std::optional<std::string> a) { answers.push_back(a); });
  app.show_dialog(pick, [&](std::optional<std::string> a) { answers.push_back(a); });
  ASSERT_TRUE(app.open_url("https://example.org/help").ok());
  TrayIconOptions tray;
  tray.id = "main-tray";
  tray.tooltip = "Kavro";
  ASSERT_TRUE(app.create_tray(std::move(tray)).ok());
  app.run_until_idle();
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"/home/user/Music", std::nullopt}));
  std::vector<Json> ops;
  for (const Json& e : app.journal()) {
    if (!e.contains("window")) ops.push_back(e);
  }
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0]["kind"], "open_folder");
  EXPECT_EQ(ops[2], (Json{{"op", "open_url"}, {"url", "https://example.org/help"}}));
  EXPECT_EQ(ops[3]["op"], "tray");
  EXPECT_EQ(ops[3]["action"], "create");
  EXPECT_EQ(ops[3]["tooltip"], "Kavro");
}

TEST(HeadlessApp, JournalKeepsOnlyTheNewestEntries) {
  HeadlessApp app(options_with({}, {}));
  ASSERT_TRUE(app.start().ok());
  app.run_until_idle();
  const size_t pushed = HeadlessApp::kJournalCapacity + 100;
  for (size_t i = 0; i < pushed; ++i) {
    app.record({{"window", i % 2 == 0 ? "even" : "odd"}, {"op", "mark"}, {"n", i}});
  }
  const std::vector<Json> all = app.journal();
  ASSERT_EQ(all.size(), HeadlessApp::kJournalCapacity);
  // What came before the marks and the first 100 marks are gone; the rest
  // are kept in order.
  EXPECT_EQ(all.front()["n"], pushed - HeadlessApp::kJournalCapacity);
  EXPECT_EQ(all.back()["n"], pushed - 1);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i]["n"], all[i - 1]["n"].get<size_t>() + 1);
  // A window's view reads the same ring.
  const std::vector<Json> odd = app.journal_of("odd");
  ASSERT_EQ(odd.size(), HeadlessApp::kJournalCapacity / 2);
  EXPECT_EQ(odd.front()["n"], pushed - HeadlessApp::kJournalCapacity + 1);
  EXPECT_EQ(odd.back()["n"], pushed - 1);
}

}  // namespace
}  // namespace kavro::framework
