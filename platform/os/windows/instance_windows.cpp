// The running program holds the mutex "Local\{identifier}" and the pipe
// "\\.\pipe\{identifier}-{session}". A launch takes the mutex first, so it sees either no pipe or a
// pipe that is being served; it then hands its launch message over the pipe and waits for the one
// byte that confirms it, or creates the pipe itself. Overlapped I/O lets every wait end on time, or at
// once when the running program stops listening.
//
// Pipe names are one namespace for the whole machine: another user could create ours first. So only
// this user may open the pipe, and a launch hands nothing to a pipe whose server runs as someone else.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/os/instance.h"
#include "platform/os/windows/system_windows.h"

namespace platform::os {

using windows::Handle;

namespace {

constexpr DWORD kClaimTimeoutMs = 10000;  // how long a launch waits for another that holds the mutex
constexpr DWORD kPeerTimeoutMs = 5000;    // a peer answers within this or is given up
constexpr DWORD kBufferSize = 4096;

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

bool write_all(HANDLE pipe, std::string_view data, HANDLE stop = nullptr) {
  while (!data.empty()) {
    auto n =
        transfer(pipe, true, const_cast<char*>(data.data()),
                 static_cast<DWORD>(std::min<std::size_t>(data.size(), kBufferSize)), kPeerTimeoutMs, stop);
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

class PipeListener : public InstanceListener {
 public:
  PipeListener(Handle mutex, Handle pipe)
      : mutex_(std::move(mutex)),
        pipe_(std::move(pipe)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~PipeListener() override {
    if (stop_) ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  void serve(std::function<void(Launch)> on_launch) override {
    if (thread_.joinable() || !stop_) return;
    thread_ = std::thread([this, on_launch = std::move(on_launch)] {
      while (auto launch = next_launch()) {
        if (*launch) on_launch(std::move(**launch));
      }
    });
  }

 private:
  // The next peer's launch: none once stopped; an empty optional inside for a peer that sent nothing
  // usable, or left before it was heard (it is dropped and the pipe waits for the next one).
  std::optional<std::optional<Launch>> next_launch() {
    auto peer = wait_for_peer();
    if (peer == Peer::Stopped) return std::nullopt;
    std::optional<Launch> launch;
    if (peer == Peer::Connected) launch = read_launch();
    if (launch) {
      char ack = 1;
      write_all(pipe_.get(), std::string_view(&ack, 1), stop_.get());
      // Disconnecting drops what the peer has not read yet: wait until it closes its end.
      char rest;
      transfer(pipe_.get(), false, &rest, 1, kPeerTimeoutMs, stop_.get());
    }
    ::DisconnectNamedPipe(pipe_.get());
    if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
    return launch;
  }

  enum class Peer { Connected, Gone, Stopped };

  Peer wait_for_peer() {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Peer::Stopped;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (::ConnectNamedPipe(pipe_.get(), &overlapped)) return Peer::Connected;
    switch (::GetLastError()) {
      case ERROR_PIPE_CONNECTED:  // it connected before we waited
        return Peer::Connected;
      case ERROR_NO_DATA:  // it came and went before we waited
        return Peer::Gone;
      case ERROR_IO_PENDING:
        break;
      default:  // the pipe can serve no one
        return Peer::Stopped;
    }
    HANDLE waits[] = {event.get(), stop_.get()};
    DWORD ignored;
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_.get(), &overlapped);
      ::GetOverlappedResult(pipe_.get(), &overlapped, &ignored, TRUE);
      return Peer::Stopped;
    }
    return ::GetOverlappedResult(pipe_.get(), &overlapped, &ignored, FALSE) ? Peer::Connected : Peer::Gone;
  }

  std::optional<Launch> read_launch() {
    std::string message;
    char buffer[kBufferSize];
    while (true) {
      auto n = transfer(pipe_.get(), false, buffer, sizeof buffer, kPeerTimeoutMs, stop_.get());
      if (!n || *n == 0) return std::nullopt;
      message.append(buffer, *n);
      auto decoded = decode_launch(message);
      if (!decoded) return std::nullopt;
      if (*decoded) return std::move(**decoded);
    }
  }

  Handle mutex_;  // held open for as long as this program is the running one
  Handle pipe_;
  Handle stop_;
  std::thread thread_;
};

// Connected to the running program's pipe; none when there is no running program. An error when
// the pipe exists but can't be opened.
Result<Handle> connect(const std::wstring& name) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  while (true) {
    Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) return pipe;
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Handle();
    if (error != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return err("couldn't connect to " + windows::narrow(name) + ": " + windows::error_text(error));
    ::WaitNamedPipeW(name.c_str(), kPeerTimeoutMs);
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
  switch (::WaitForSingleObject(mutex.get(), kClaimTimeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // a launch ended while it held the mutex: what it left is looked at below
      break;
    case WAIT_TIMEOUT:
      return err("another launch holds the mutex " + windows::narrow(mutex_name));
    default:
      return err("couldn't take the mutex " + windows::narrow(mutex_name) + ": " +
                 windows::last_error_text());
  }
  struct Release {
    HANDLE mutex;
    ~Release() { ::ReleaseMutex(mutex); }
  } release{mutex.get()};

  auto user = process_user(::GetCurrentProcess());
  if (!user) return err("couldn't find the user this program runs as: " + user.error());
  const std::wstring name = pipe_name(identifier);
  auto peer = connect(name);
  if (!peer) return std::move(peer).take_error();
  if (*peer) {
    auto ours = served_by(peer->get(), sid_of(*user));
    if (!ours)
      return err("couldn't find whose program serves " + windows::narrow(name) + ": " + ours.error());
    if (!*ours) return err(windows::narrow(name) + " is served by a program of another user");
    char ack = 0;
    if (!write_all(peer->get(), encode_launch(launch)) ||
        transfer(peer->get(), false, &ack, 1, kPeerTimeoutMs) != 1 || ack != 1)
      std::fprintf(stderr, "the running program did not confirm this launch\n");
    return InstanceClaim{};
  }

  // No pipe: no program is running (one that ended took its pipe along).
  PrivateSecurity security;
  if (auto made = make_private(sid_of(*user), security); !made)
    return err("couldn't make " + windows::narrow(name) + " private: " + made.error());
  Handle pipe(::CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 1, kBufferSize, kBufferSize, 0, &security.attributes));
  if (!pipe) return err("couldn't listen on " + windows::narrow(name) + ": " + windows::last_error_text());
  return InstanceClaim{std::make_unique<PipeListener>(std::move(mutex), std::move(pipe))};
}

}  // namespace platform::os
