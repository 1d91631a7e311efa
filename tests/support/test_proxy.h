#pragma once
// A forward proxy on 127.0.0.1 for tests of which requests go through one, and the environment that
// names it. It records every request it is asked, tunnels CONNECT requests to 127.0.0.1 only, and
// answers every other request "502 Bad Gateway" without forwarding it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/test_server.h"

namespace testsupport {

class TestProxy {
 public:
  TestProxy() : server_([](const Received& request, TestServer::Connection& c) { serve(request, c); }) {}

  std::string url() const { return server_.url(); }
  // What it was asked, in order: "CONNECT 127.0.0.1:8443", "GET http://127.0.0.1:8080/probe".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& request : server_.received()) out.push_back(request.method + " " + request.target);
    return out;
  }

 private:
  static void serve(const Received& request, TestServer::Connection& c) {
    const std::string loopback = "127.0.0.1:";
    const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.close();  // one request per connection: a tunnel, or the refusal
    if (request.method != "CONNECT" || !request.target.starts_with(loopback)) {
      c.write(refused);
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(request.target.c_str() + loopback.size())));
    int target = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      c.write(refused);
    } else if (c.write("HTTP/1.1 200 Connection established\r\n\r\n")) {
      relay(c.fd(), target);  // ends when either side closes, or when the server shuts down
    }
    ::close(target);
  }

  static void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char bytes[16384];
    for (;;) {
      if (::poll(fds, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, bytes, sizeof bytes, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  TestServer server_;
};

// Names a proxy in every variable curl reads (each name in both cases), with nothing exempted;
// restores what was there before.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy)
      : env_({{"http_proxy", proxy}, {"HTTP_PROXY", proxy}, {"https_proxy", proxy}, {"HTTPS_PROXY", proxy},
              {"all_proxy", proxy}, {"ALL_PROXY", proxy}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}}) {}

 private:
  tessel::testing::ScopedEnv env_;
};

}  // namespace testsupport
