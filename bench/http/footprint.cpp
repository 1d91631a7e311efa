// One GET through one HTTP client, then what the process holds: its resident and mapped size and the
// shared libraries it mapped. Built once per client (bench/http_footprint.sh runs both).

#include <fstream>
#include <iostream>
#include <set>
#include <string>

#ifdef TESSEL_LOCAL_CLIENT
#include "platform/net/local/local_client.h"
#else
#include "platform/net/curl/curl_client.h"
#endif

namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::http::Request request;
  request.url = argc > 1 ? argv[1] : "http://127.0.0.1:9/";
  request.timeout = std::chrono::seconds(5);
#ifdef TESSEL_LOCAL_CLIENT
  auto client = platform::http::local_client();
#else
  platform::http::ClientOptions options;
  options.direct = true;
  auto client = platform::http::curl_client(options);
#endif
  auto response = client->send(request);
  std::set<std::string> libraries;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      libraries.insert(line.substr(slash));
  }
  std::cout << "answer=" << (response ? std::to_string(response->status) : response.error()) << "\n"
            << "rss_kib=" << status_kib("VmRSS") << "\n"
            << "mapped_kib=" << status_kib("VmSize") << "\n"
            << "libraries=" << libraries.size() << "\n";
  return 0;
}
