// base/dbus_private_connection.cpp
#include "base/dbus_private_connection.h"

#include <gio/gio.h>

#include <utility>

#include "base/thread_cancel.h"

namespace kavro {
namespace {

// How often a wait looks at its runner's cancel flag and its stop flag.
constexpr guint kStopLookMs = 20;

// One asynchronous step's end, filled by its callback on the step's context.
struct Step {
  GAsyncResult* result = nullptr;
  ~Step() {
    if (result != nullptr) g_object_unref(result);
  }
};

void on_step_done(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Step*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

enum class WaitEnd { kAnswered, kLate, kStopped };

// The calling thread runs `context` (its thread-default context while the
// step started) until the step is done. When the deadline passes or a stop
// comes first, the step is cancelled, and its cancellation, which GIO
// reports at once, is waited for: nothing of the step outlives this.
WaitEnd run_step(GMainContext* context, const Step& step, GCancellable* cancellable,
                 const DBusWait& wait) {
  GSource* look = g_timeout_source_new(kStopLookMs);
  g_source_set_callback(
      look, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(look, context);
  WaitEnd end = WaitEnd::kAnswered;
  while (step.result == nullptr) {
    if (end == WaitEnd::kAnswered) {
      const bool stopped = thread_cancel_requested() || (wait.stop != nullptr && wait.stop->load());
      if (stopped || std::chrono::steady_clock::now() >= wait.deadline) {
        end = stopped ? WaitEnd::kStopped : WaitEnd::kLate;
        g_cancellable_cancel(cancellable);
      }
    }
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(look);
  g_source_unref(look);
  return end;
}

// A context of the step's own, the thread's default while it lives, and the
// step's cancellable.
class StepScope {
 public:
  explicit StepScope(GMainContext* context)
      : context_(context != nullptr ? g_main_context_ref(context) : g_main_context_new()),
        cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~StepScope() {
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;
  GMainContext* context() const { return context_; }
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GMainContext* const context_;
  GCancellable* const cancellable_;
};

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string limit_text(const DBusWait& wait) {
  return " within " + std::to_string(wait.limit.count()) + " ms";
}

// The bus is not named by its address: that, with the bus's GUID in it, went
// into the log lines built from these messages, which are to say what did
// not answer, not the bus's internals.
Status bus_silent(const DBusWait& wait) {
  return Status(StatusCode::kDeadlineExceeded, "the bus did not answer" + limit_text(wait));
}
Status bus_waited_for() { return Cancelled("stopped waiting for the bus"); }

}  // namespace

void DBusReplyUnref::operator()(GVariant* reply) const { g_variant_unref(reply); }

Result<DBusPrivateConnection> DBusPrivateConnection::connect(const std::string& address,
                                                             const DBusWait& wait) {
  // The connection's own context: GDBus keeps the one it was made on to
  // tell of its close there.
  GMainContext* context = g_main_context_new();
  GDBusConnection* connection = nullptr;
  WaitEnd end = WaitEnd::kAnswered;
  GError* error = nullptr;
  {
    StepScope scope(context);
    Step step;
    g_dbus_connection_new_for_address(address.c_str(),
                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                      scope.cancellable(), on_step_done, &step);
    end = run_step(context, step, scope.cancellable(), wait);
    connection = g_dbus_connection_new_for_address_finish(step.result, &error);
  }
  if (connection == nullptr) {
    g_main_context_unref(context);
    const std::string why = take_message(error);
    if (end == WaitEnd::kLate) return bus_silent(wait);
    if (end == WaitEnd::kStopped) return bus_waited_for();
    return Unavailable(why);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  DBusPrivateConnection bus(context, connection);
  Result<DBusReply> hello = bus.call({.destination = "org.freedesktop.DBus",
                                      .path = "/org/freedesktop/DBus",
                                      .interface = "org.freedesktop.DBus",
                                      .method = "Hello",
                                      .reply_type = "(s)"},
                                     wait);
  if (hello.ok()) return bus;
  switch (hello.status().code()) {
    case StatusCode::kDeadlineExceeded:
      return bus_silent(wait);
    case StatusCode::kCancelled:
      return bus_waited_for();
    default:
      return hello.status();
  }
}

Result<DBusReply> DBusPrivateConnection::call(const DBusCall& call, const DBusWait& wait) const {
  StepScope scope(nullptr);
  Step step;
  // No limit of GDBus's own: the wait's deadline cancels the call.
  g_dbus_connection_call(connection_, call.destination, call.path, call.interface, call.method,
                         call.args,
                         call.reply_type != nullptr ? G_VARIANT_TYPE(call.reply_type) : nullptr,
                         call.auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         G_MAXINT, scope.cancellable(), on_step_done, &step);
  const WaitEnd end = run_step(scope.context(), step, scope.cancellable(), wait);
  GError* error = nullptr;
  DBusReply reply(g_dbus_connection_call_finish(connection_, step.result, &error));
  if (reply) return reply;
  const std::string why = take_message(error);
  const std::string who = call.destination != nullptr ? call.destination : "the peer";
  if (end == WaitEnd::kLate) {
    return Status(StatusCode::kDeadlineExceeded,
                  who + " did not answer " + call.method + limit_text(wait));
  }
  if (end == WaitEnd::kStopped) {
    return Cancelled("stopped waiting for " + who + " to answer " + call.method);
  }
  return Unavailable(why);
}

DBusPrivateConnection::DBusPrivateConnection(DBusPrivateConnection&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)) {}

DBusPrivateConnection& DBusPrivateConnection::operator=(DBusPrivateConnection&& other) noexcept {
  if (this != &other) {
    close();
    context_ = std::exchange(other.context_, nullptr);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

DBusPrivateConnection::~DBusPrivateConnection() { close(); }

void DBusPrivateConnection::close() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    // GDBus tells of the close on the connection's context, holding the
    // connection until it has: run what is due there, so it goes.
    g_main_context_push_thread_default(context_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (context_ != nullptr) {
    g_main_context_unref(context_);
    context_ = nullptr;
  }
}

}  // namespace kavro
