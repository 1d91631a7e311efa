/*
 * Drives a test HTTP peer over one TCP control connection on loopback, whose port comes from
 * TESSEL_HTTP_PEER. Each command is a JSON object sent as one line, and the reply is one JSON line
 * back. The Peer constructor starts Winsock, connects, stores the servers' ports from a "ports"
 * command and then sends "reset". The URL builders read those stored ports. When the connection
 * fails, every command answers an empty object, so every port reads as 0.
 */
#pragma once
// The Windows side of the HTTP tests' peer (support/http_peer.py, a program on the Linux side of wine):
// its servers' addresses, and commands over its control connection, one JSON line each way.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tessel::windows_test {

struct PeerRequest {
  std::string method, target, body;
  std::multimap<std::string, std::string> headers;  // names in lower case
};

// Joins every value stored under `name` with commas, in insertion order: values "a" then "b" give
// "a,b". `name` must be lower case to match, and an absent header gives "".
inline std::string header(const PeerRequest& request, const std::string& name) {
  auto [first, last] = request.headers.equal_range(name);
  std::string values;
  for (auto it = first; it != last; ++it) values += (values.empty() ? "" : ",") + it->second;
  return values;
}

class Peer {
 public:
  Peer() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const char* port = std::getenv("TESSEL_HTTP_PEER");
    if (port == nullptr || *port == '\0') {
      ADD_FAILURE() << "TESSEL_HTTP_PEER names no port: run through tests/windows/wine-http-run";
      return;
    }
    // A value that is not a number gives atoi 0, so the connect fails and the failure is reported
    // below.
    socket_ = connect_to(std::atoi(port));
    if (socket_ == INVALID_SOCKET) ADD_FAILURE() << "the peer does not answer on port " << port;
    // ports_ stays an empty object when the connection failed, since command answers that without
    // sending.
    ports_ = command({{"op", "ports"}});
    command({{"op", "reset"}});
  }
  ~Peer() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // http://127.0.0.1:{port}{path}; the HTTPS servers by "localhost" (wine matches no address in a
  // certificate), `server` one of "https", "wrong_name", "untrusted".
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + port("http") + path; }
  std::string https_url(const std::string& server, const std::string& path = "") const {
    return "https://localhost:" + port(server) + path;
  }
  // A server missing from the stored ports gives "0", so a URL built from it points at port 0.
  std::string port(const std::string& server) const { return std::to_string(ports_.value(server, 0)); }

  // How every server answers from now on (see http_peer.py for the kinds).
  void handle(nlohmann::json handler) { command({{"op", "handle"}, {"handler", std::move(handler)}}); }
  void push(const std::string& piece) { command({{"op", "push"}, {"piece", piece}}); }
  void finish() { command({{"op", "finish"}}); }
  std::vector<PeerRequest> received() {
    std::vector<PeerRequest> out;
    const nlohmann::json reply = command({{"op", "received"}});
    for (const auto& r : reply["value"]) {
      PeerRequest request{r["method"], r["target"], r["body"], {}};
      for (const auto& h : r["headers"]) request.headers.emplace(h[0], h[1]);
      out.push_back(std::move(request));
    }
    return out;
  }
  int connections() { return command({{"op", "connections"}})["value"]; }
  std::size_t written() { return command({{"op", "written"}})["value"]; }
  std::vector<std::string> proxied() { return command({{"op", "proxied"}})["value"]; }

 private:
  static SOCKET connect_to(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  }

  nlohmann::json command(const nlohmann::json& message) {
    // Without a connection this is a no-op, which keeps the tests running after the constructor
    // has reported the failure.
    if (socket_ == INVALID_SOCKET) return nlohmann::json::object();
    std::string line = message.dump() + "\n";
    ::send(socket_, line.data(), static_cast<int>(line.size()), 0);
    std::string reply;
    char c;
    while (::recv(socket_, &c, 1, 0) == 1 && c != '\n') reply += c;
    // With exceptions off, unreadable text gives a discarded value instead of throwing.
    return nlohmann::json::parse(reply, nullptr, false);
  }

  SOCKET socket_ = INVALID_SOCKET;
  nlohmann::json ports_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets bind pick a free port; getsockname reads it back and closing the socket
  // leaves nothing listening there.
  int length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(s);
  return ntohs(address.sin_port);
}

}  // namespace tessel::windows_test
