#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <libcuckoo/cuckoohash_map.hh>

#include "storage/session/session.h"

namespace storage::session {

// Time to live of the repository's sessions.
inline constexpr std::chrono::seconds kSessionTtl{1800};

// The session graphs of one repository by session id: a concurrent map split into many lock
// stripes, so that agents working in different sessions do not contend.
//
// Thread-safe: any thread may call any method, several at once. Each call that hands a session to
// a callback holds that session's stripe lock while the callback runs; the callback must be short,
// must not block and must not call back into the store (the lock is not reentrant). No lock is
// held once a method returns. Expired sessions are dropped lazily: by `get`, by `get_or_create`
// (which replaces them) and by `purge_expired`; nothing runs in the background.
class SessionStore {
 public:
  // Reads the wall clock; tests pass one they can set.
  using Clock = std::function<SessionTime()>;

  // An empty store whose sessions live `ttl` after their creation.
  explicit SessionStore(std::chrono::nanoseconds ttl, Clock clock = SessionClock::now);

  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Runs `fn(Session&)` on the live session `id` and returns what `fn` returns. A missing id gets
  // a new empty session; an expired one is replaced, under the same id, by a new empty, ownerless
  // session (its nodes, edges and owner are dropped). A live session is passed unchanged: its
  // expiry is not refreshed. `fn` may change the session (add nodes, set the owner).
  template <typename Fn>
    requires std::invocable<Fn&, Session&>
  std::invoke_result_t<Fn&, Session&> get_or_create(std::string_view id, Fn&& fn);

  // Runs `fn(const Session&)` on the session `id` when it exists and is live, and returns its
  // result; returns nullopt when the id is absent or expired. An expired session found here is
  // removed (checked and removed under one lock, so a session that became live again meanwhile is
  // never removed).
  template <typename Fn>
    requires std::invocable<Fn&, const Session&>
  std::optional<std::invoke_result_t<Fn&, const Session&>> get(std::string_view id, Fn&& fn);

  // Removes every expired session, reading the clock for each entry. Holds the whole table while
  // it walks it, so the walk sees every session exactly once.
  void purge_expired();

  // The number of stored sessions, expired ones included, at some moment during the call.
  std::size_t size() const { return sessions_.size(); }

 private:
  // Hashes `std::string` keys and `std::string_view` lookups alike, so lookups do not allocate.
  struct IdHash {
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  using Map = libcuckoo::cuckoohash_map<std::string, Session, IdHash, std::equal_to<>>;

  // Immutable after construction.
  std::chrono::nanoseconds ttl_;
  Clock clock_;

  // Locks internally.
  Map sessions_;
};

template <typename Fn>
  requires std::invocable<Fn&, Session&>
std::invoke_result_t<Fn&, Session&> SessionStore::get_or_create(std::string_view id, Fn&& fn) {
  using Result = std::invoke_result_t<Fn&, Session&>;
  static_assert(!std::is_reference_v<Result>, "return a value, not a reference into the store");
  if constexpr (std::is_void_v<Result>) {
    get_or_create(id, [&fn](Session& s) {
      fn(s);
      return true;
    });
  } else {
    std::optional<Result> out;
    const auto visit = [&](Session& s) {
      const SessionTime now = clock_();
      if (s.is_expired(now)) s = Session::create(std::string(id), ttl_, now);
      out.emplace(fn(s));
    };
    // The map cannot run a callback on an entry it has just inserted, so insert and look again;
    // an entry inserted by another thread in between serves as well.
    while (!sessions_.update_fn(id, visit)) {
      sessions_.insert(std::string(id), Session::create(std::string(id), ttl_, clock_()));
    }
    return std::move(*out);
  }
}

template <typename Fn>
  requires std::invocable<Fn&, const Session&>
std::optional<std::invoke_result_t<Fn&, const Session&>> SessionStore::get(std::string_view id, Fn&& fn) {
  using Result = std::invoke_result_t<Fn&, const Session&>;
  static_assert(!std::is_void_v<Result> && !std::is_reference_v<Result>, "return a value");
  std::optional<Result> out;
  sessions_.erase_fn(id, [&](Session& s) {
    if (s.is_expired(clock_())) return true;
    out.emplace(fn(std::as_const(s)));
    return false;
  });
  return out;
}

}  // namespace storage::session
