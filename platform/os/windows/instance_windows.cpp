// The running program holds the mutex "Local\{identifier}" and the pipe
// "\\.\pipe\{identifier}-{session}". A launch takes the mutex first, so it sees either no pipe or a
// pipe that is being served; it then hands its launch message over the pipe and waits for the one
// byte that confirms it, or creates the pipe itself. The running program hears every peer on a pipe
// instance and a thread of its own. Overlapped I/O lets every wait end on time, or at once when the
// running program stops listening.
//
// Pipe names are one namespace for the whole machine: another user could create ours first. So only
// this user may open the pipe, and a launch hands nothing to a pipe whose server runs as someone else.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/instance.h"
#include "platform/os/thread_name.h"
#include "platform/os/windows/system_windows.h"

namespace platform::os {

using windows::Handle;

namespace {

constexpr DWORD kBufferSize = 4096;
constexpr DWORD kPipeAccess = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr std::chrono::milliseconds kClaimNoteAfter{500};  // a launch claiming at the same moment takes far less

// A wait in milliseconds: none left is 0, and never INFINITE.
template <typename Duration>
DWORD wait_ms(Duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

std::wstring pipe_name(const std::string& identifier) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + windows::widen(identifier) + L"-" + std::to_wstring(session);
}

// One overlapped read or write on `pipe`, waiting at most `timeout` and giving up early when `stop`
// is signalled. The number of bytes moved, or none when it failed, timed out or was stopped.
std::optional<DWORD> transfer(HANDLE pipe, bool write, void* buffer, DWORD size, DWORD timeout,
                              HANDLE stop = nullptr) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::nullopt;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  BOOL done = write ? ::WriteFile(pipe, buffer, size, nullptr, &overlapped)
                    : ::ReadFile(pipe, buffer, size, nullptr, &overlapped);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[] = {event.get(), stop};
  DWORD waited = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeout);
  if (waited != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
  }
  DWORD moved = 0;
  if (!::GetOverlappedResult(pipe, &overlapped, &moved, TRUE) || waited != WAIT_OBJECT_0) return std::nullopt;
  return moved;
}

// Each piece moves within `timeout`, or the write fails.
bool write_all(HANDLE pipe, std::string_view data, DWORD timeout, HANDLE stop = nullptr) {
  while (!data.empty()) {
    auto n = transfer(pipe, true, const_cast<char*>(data.data()),
                      static_cast<DWORD>(std::min<std::size_t>(data.size(), kBufferSize)), timeout, stop);
    if (!n || *n == 0) return false;
    data.remove_prefix(*n);
  }
  return true;
}

// The user `process` runs as: the TOKEN_USER record of its token, which holds the SID.
Result<std::vector<unsigned char>> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return err(windows::last_error_text());
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return err(windows::last_error_text());
  std::vector<unsigned char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return err(windows::last_error_text());
  return user;
}

PSID sid_of(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Security that lets only `user` open the object: a protected DACL with the one entry. Not movable:
// the attributes point at the descriptor, and it at the list.
struct PrivateSecurity {
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

Status make_private(PSID user, PrivateSecurity& security) {
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
  security.acl.assign(size, 0);
  auto* acl = reinterpret_cast<ACL*>(security.acl.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
      !::InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&security.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return err(windows::last_error_text());
  security.attributes = {sizeof(SECURITY_ATTRIBUTES), &security.descriptor, FALSE};
  return {};
}

// Whether the program serving the connected `pipe` runs as `user`.
Result<bool> served_by(HANDLE pipe, PSID user) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return err(windows::last_error_text());
  Handle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!server) return err(windows::last_error_text());
  auto owner = process_user(server.get());
  if (!owner) return std::move(owner).take_error();
  return ::EqualSid(sid_of(*owner), user) != FALSE;
}

// Waits for connections on one waiting instance of the pipe; each peer that connects is heard on a
// thread of its own, with the pipe instance it connected to, while a fresh instance waits for the next.
// So a peer that says nothing holds up no one else.
class PipeListener : public InstanceListener {
 public:
  PipeListener(Handle mutex, Handle pipe, std::wstring name, std::unique_ptr<PrivateSecurity> security,
               const InstanceLimits& limits)
      : mutex_(std::move(mutex)),
        pipe_(std::move(pipe)),
        name_(std::move(name)),
        security_(std::move(security)),
        limits_(limits),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    limits_.max_peers = std::max<std::size_t>(limits_.max_peers, 1);
  }

  ~PipeListener() override {
    if (stop_) ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  void serve(std::function<void(Launch)> on_launch) override {
    if (thread_.joinable() || !stop_) return;
    thread_ = std::thread([this, on_launch = std::move(on_launch)] {
      os::name_this_thread("instance");
      run(on_launch);
    });
  }

 private:
  struct Peer {
    Handle pipe;
    Handle cancel;  // signalled when the peer is given up or the listener stops
    std::thread thread;
    std::atomic<bool> done{false};
    bool cancelled = false;
  };

  void run(const std::function<void(Launch)>& on_launch) {
    std::list<std::unique_ptr<Peer>> peers;
    while (pipe_) {
      auto peer = wait_for_peer();
      if (peer == Connection::Stopped) break;
      if (peer == Connection::Gone) {
        ::DisconnectNamedPipe(pipe_.get());
        continue;
      }
      peers.remove_if([](const std::unique_ptr<Peer>& p) {
        if (!p->done) return false;
        p->thread.join();
        return true;
      });
      // Past the limit the peer that has waited longest is given up: a launch sends its message as soon as
      // it has connected, so that one is a peer that says nothing.
      std::size_t heard = 0;
      for (const auto& p : peers) heard += p->cancelled ? 0 : 1;
      if (heard >= limits_.max_peers) {
        for (auto& p : peers) {
          if (p->cancelled) continue;
          p->cancelled = true;
          ::SetEvent(p->cancel.get());
          break;
        }
      }
      // The next instance waits before this one is handed on: a pipe with no instance left, even for a
      // moment, would tell a launch that no program runs.
      Handle waiting(::CreateNamedPipeW(name_.c_str(), kPipeAccess, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                        kBufferSize, kBufferSize, 0, &security_->attributes));
      auto next = std::make_unique<Peer>();
      next->cancel = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!waiting || !next->cancel) {
        // Out of resources: this peer is heard here, before the instance waits again.
        next->pipe = std::move(pipe_);
        hear(*next, on_launch);
        pipe_ = std::move(next->pipe);
        if (!pipe_) break;
        continue;
      }
      next->pipe = std::exchange(pipe_, std::move(waiting));
      Peer& peer_ref = *next;
      next->thread = std::thread([this, &peer_ref, &on_launch] {
        os::name_this_thread("instance-peer");
        hear(peer_ref, on_launch);
        peer_ref.done = true;
      });
      peers.push_back(std::move(next));
    }
    for (auto& p : peers) ::SetEvent(p->cancel.get());
    for (auto& p : peers) p->thread.join();
  }

  // One peer, on its own thread: its launch, read until the peer deadline, is confirmed and handed on.
  void hear(Peer& peer, const std::function<void(Launch)>& on_launch) {
    auto deadline = std::chrono::steady_clock::now() + limits_.peer;
    auto left = [&] { return wait_ms(deadline - std::chrono::steady_clock::now()); };
    HANDLE pipe = peer.pipe.get();
    std::optional<Launch> launch;
    std::string message;
    char buffer[kBufferSize];
    while (true) {
      auto n = transfer(pipe, false, buffer, sizeof buffer, left(), peer.cancel.get());
      if (!n || *n == 0) break;
      message.append(buffer, *n);
      auto decoded = decode_launch(message);
      if (!decoded) break;
      if (*decoded) {
        launch = std::move(**decoded);
        break;
      }
    }
    if (launch) {
      char ack = 1;
      write_all(pipe, std::string_view(&ack, 1), left(), peer.cancel.get());
      {
        std::lock_guard lock(launches_);  // one launch at a time
        on_launch(std::move(*launch));
      }
      // Disconnecting drops what the peer has not read yet: wait until it closes its end.
      char rest;
      transfer(pipe, false, &rest, 1, left(), peer.cancel.get());
    }
    ::DisconnectNamedPipe(pipe);
  }

  enum class Connection { Connected, Gone, Stopped };

  Connection wait_for_peer() {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Connection::Stopped;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (::ConnectNamedPipe(pipe_.get(), &overlapped)) return Connection::Connected;
    switch (::GetLastError()) {
      case ERROR_PIPE_CONNECTED:  // it connected before we waited
        return Connection::Connected;
      case ERROR_NO_DATA:  // it came and went before we waited
        return Connection::Gone;
      case ERROR_IO_PENDING:
        break;
      default:  // the pipe can serve no one
        return Connection::Stopped;
    }
    HANDLE waits[] = {event.get(), stop_.get()};
    DWORD ignored;
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_.get(), &overlapped);
      ::GetOverlappedResult(pipe_.get(), &overlapped, &ignored, TRUE);
      return Connection::Stopped;
    }
    return ::GetOverlappedResult(pipe_.get(), &overlapped, &ignored, FALSE) ? Connection::Connected
                                                                              : Connection::Gone;
  }

  Handle mutex_;  // held open for as long as this program is the running one
  Handle pipe_;   // the instance that waits for the next peer
  std::wstring name_;
  std::unique_ptr<PrivateSecurity> security_;  // of every instance
  InstanceLimits limits_;
  Handle stop_;
  std::mutex launches_;
  std::thread thread_;
};

enum class Reach { Connected, Nobody, Busy };

// Connects to the running program's pipe, waiting up to `limit` while every instance is taken. Nobody
// when there is no running program; an error when the pipe exists but can't be opened.
Result<std::pair<Reach, Handle>> connect(const std::wstring& name, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) return std::pair{Reach::Connected, std::move(pipe)};
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::pair{Reach::Nobody, Handle()};
    if (error != ERROR_PIPE_BUSY)
      return err("couldn't connect to " + windows::narrow(name) + ": " + windows::error_text(error));
    DWORD left = wait_ms(deadline - std::chrono::steady_clock::now());
    if (left == 0) return std::pair{Reach::Busy, Handle()};
    ::WaitNamedPipeW(name.c_str(), left);
  }
}

}  // namespace

Result<InstanceClaim> claim_instance(const std::string& identifier, const Launch& launch,
                                     const InstanceLimits& limits) {
  const std::wstring mutex_name = L"Local\\" + windows::widen(identifier);
  Handle mutex(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  if (!mutex)
    return err("couldn't create the mutex " + windows::narrow(mutex_name) + ": " +
               windows::last_error_text());
  // A launch that holds the mutex longer is stopped or stuck: past the limit this one may still hand its
  // launch to a running program, which needs no mutex, but it never listens beside the mutex's holder.
  DWORD taken = ::WaitForSingleObject(mutex.get(), wait_ms(std::min(limits.claim, kClaimNoteAfter)));
  if (taken == WAIT_TIMEOUT && limits.claim > kClaimNoteAfter) {
    std::fprintf(stderr, "waiting up to %s for another launch of this program, which holds the mutex %s\n",
                 seconds_text(limits.claim).c_str(), windows::narrow(mutex_name).c_str());
    taken = ::WaitForSingleObject(mutex.get(), wait_ms(limits.claim - kClaimNoteAfter));
  }
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED && taken != WAIT_TIMEOUT)
    return err("couldn't take the mutex " + windows::narrow(mutex_name) + ": " + windows::last_error_text());
  // A launch that ended while it held the mutex (abandoned) left nothing that is not looked at below.
  const bool held = taken != WAIT_TIMEOUT;
  struct Release {
    HANDLE mutex;
    ~Release() { ::ReleaseMutex(mutex); }
  };
  std::optional<Release> release;
  if (held) release.emplace(Release{mutex.get()});

  auto user = process_user(::GetCurrentProcess());
  if (!user) return err("couldn't find the user this program runs as: " + user.error());
  const std::wstring name = pipe_name(identifier);
  auto peer = connect(name, limits.confirm);
  if (!peer) return std::move(peer).take_error();
  auto& [reach, pipe_to_peer] = *peer;
  if (reach != Reach::Nobody) {
    // The connection stands (or every instance stayed taken): the next launch need not wait for this one.
    release.reset();
    const DWORD confirm = wait_ms(limits.confirm);
    if (reach == Reach::Busy) {
      std::fprintf(stderr, "the running program did not confirm this launch\n");
      return InstanceClaim{};
    }
    auto ours = served_by(pipe_to_peer.get(), sid_of(*user));
    if (!ours)
      return err("couldn't find whose program serves " + windows::narrow(name) + ": " + ours.error());
    if (!*ours) return err(windows::narrow(name) + " is served by a program of another user");
    char ack = 0;
    if (!write_all(pipe_to_peer.get(), encode_launch(launch), confirm) ||
        transfer(pipe_to_peer.get(), false, &ack, 1, confirm) != 1 || ack != 1)
      std::fprintf(stderr, "the running program did not confirm this launch\n");
    return InstanceClaim{};
  }
  if (!held)
    return err("another launch still holds the mutex " + windows::narrow(mutex_name) + " after " +
               seconds_text(limits.claim) + ", and no running program listens");

  // No pipe: no program is running (one that ended took its pipe along).
  auto security = std::make_unique<PrivateSecurity>();
  if (auto made = make_private(sid_of(*user), *security); !made)
    return err("couldn't make " + windows::narrow(name) + " private: " + made.error());
  Handle pipe(::CreateNamedPipeW(name.c_str(), kPipeAccess | FILE_FLAG_FIRST_PIPE_INSTANCE, kPipeMode,
                                 PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &security->attributes));
  if (!pipe) return err("couldn't listen on " + windows::narrow(name) + ": " + windows::last_error_text());
  return InstanceClaim{
      std::make_unique<PipeListener>(std::move(mutex), std::move(pipe), name, std::move(security), limits)};
}

}  // namespace platform::os
