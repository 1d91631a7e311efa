/*
 * Holds the parts of the HTTP seam that do not depend on a library: it checks a request's method
 * and headers against the token and line rules before any library sees them, finds headers
 * regardless of case, and builds `send` on `fetch` by wanting every body.
 */
#include "platform/net/http.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace platform::http {

namespace {

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    // A token byte is visible ASCII, above space and below DEL, and is none of the listed
    // separators.
    return c > 0x20 && c < 0x7F && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// A value that cannot end the header line early or start another.
bool is_header_value(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Request& Request::json(std::string json_body) {
  body = std::move(json_body);
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

std::string head_timed_out(Duration head_timeout) {
  // Rounded up, so a time-out of 1.2 ms reads as 2 milliseconds and never as 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(head_timeout).count();
  return "Operation timed out after " + std::to_string(ms) + " milliseconds waiting for the head of the answer";
}

Status check_request(const Request& request) {
  if (!is_token(request.method)) return err("Malformed request method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return err("Malformed request header");
  }
  return {};
}

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return std::equal(header.first.begin(), header.first.end(), name.begin(), name.end(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
  });
}

Result<Response> Client::send(const Request& request) {
  auto answer = fetch(request, [](long) { return true; });
  if (!answer) return std::move(answer).take_error();
  // A head that arrived with a body that broke off still fails the whole send.
  if (!answer->body) return std::move(answer->body).take_error();
  return Response{answer->status, std::move(*answer->body)};
}

}  // namespace platform::http
