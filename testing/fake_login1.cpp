// testing/fake_login1.cpp
#include "testing/fake_login1.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"
#include "testing/dbus_bus_thread.h"

namespace kavro::testing {
namespace {

constexpr char kManagerXml[] = R"xml(<node><interface name="org.freedesktop.login1.Manager">
<method name="Inhibit">
<arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
<arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
<arg name="fd" type="h" direction="out"/>
</method>
</interface></node>)xml";

// True once every write end of the pipe whose read end is `fd` is closed.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

}  // namespace

// Entries in `taken` are only ever appended, in the order Inhibit calls arrive, so an index into
// it stays valid for the fake's life; inhibitors() and wait_released() rely on that.
struct FakeLogin1::Impl {
  struct Taken {
    Inhibitor inhibitor;
    UniqueFd read_end;
  };
  mutable std::mutex mu;  // guards taken
  mutable std::condition_variable handed_out;
  std::vector<Taken> taken;
  BusThread bus;  // last: its thread ends before the rest goes away

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    // The "&s" format borrows the strings from `params` rather than copying them; they are copied
    // into the Inhibitor's std::string fields before the handler returns.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    // O_CLOEXEC keeps a process that the test spawns meanwhile from inheriting either end; an
    // inherited write end would keep the pipe from ever hanging up.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe failed");
      return;
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    GUnixFDList* fds = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(fds, write_end.get(), nullptr);  // a duplicate
    // Closing this copy of the write end leaves the duplicate in the list, which goes to the
    // caller; once the list is released, the caller holds the only write end.
    write_end.reset();
    {
      std::lock_guard lock(self->mu);
      // The entry is recorded and waiters are woken before the reply goes out, so a client that
      // has its descriptor already finds itself listed.
      self->taken.push_back({Inhibitor{what, who, why, mode, false}, std::move(read_end)});
    }
    self->handed_out.notify_all();
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            fds);
    g_object_unref(fds);
  }
};

FakeLogin1::FakeLogin1(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeLogin1::~FakeLogin1() = default;

// The object is exported and the bus thread is running before the name is claimed, so a client
// that finds the name can call Inhibit at once.
Result<std::unique_ptr<FakeLogin1>> FakeLogin1::start(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  KAVRO_RETURN_IF_ERROR(impl->bus.connect(bus_address));
  static const GDBusInterfaceVTable kVtable = {&Impl::on_call, nullptr, nullptr, {}};
  KAVRO_RETURN_IF_ERROR(
      impl->bus.export_object("/org/freedesktop/login1", kManagerXml, &kVtable, impl.get()));
  impl->bus.run();
  KAVRO_RETURN_IF_ERROR(impl->bus.own("org.freedesktop.login1"));
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<FakeLogin1>(new FakeLogin1(std::move(impl)));
}

std::vector<FakeLogin1::Inhibitor> FakeLogin1::inhibitors() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Inhibitor> out;
  for (const Impl::Taken& t : impl_->taken) {
    out.push_back(t.inhibitor);
    // `released` is never stored; it is worked out afresh on each call by probing every kept read
    // end.
    out.back().released = hung_up(t.read_end.get());
  }
  return out;
}

bool FakeLogin1::wait_until(const Check& check, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // inhibitors() returns a copy, so `check` runs without holding the mutex.
  while (!check(inhibitors())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool FakeLogin1::wait_for_count(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The predicate covers a count that was already reached and spurious wakeups; the result is
  // false only when `limit` passes first.
  return impl_->handed_out.wait_for(lock, limit, [&] { return impl_->taken.size() >= count; });
}

bool FakeLogin1::wait_released(size_t index, std::chrono::milliseconds limit) const {
  int fd = -1;
  {
    std::lock_guard lock(impl_->mu);
    if (index >= impl_->taken.size()) return false;
    fd = impl_->taken[index].read_end.get();  // open as long as the fake
  }
  // The descriptor number stays usable after unlocking because the read end is closed only with
  // the fake, even if `taken` grows meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (hung_up(fd)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // This sleeps until the pipe has data or hangs up, or until the time left runs out; the
    // remaining time is worked out again on each pass, so the overall limit holds.
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace kavro::testing
