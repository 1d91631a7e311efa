#pragma once
// Raw answers of HTTP servers, cut or stalled at any byte by the HTTP client tests of every backend.

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct RawAnswer {
  const char* name;
  std::string bytes;
  std::size_t head_end;  // the byte after the blank line that ends the final head
  long status;
  std::string body;        // as read whole
  std::size_t unread = 0;  // bytes at the end that the client does not wait for
};

inline RawAnswer raw(const char* name, std::string head, std::string body_bytes, long status,
                     std::string body, std::size_t unread = 0) {
  return {name, head + body_bytes, head.size(), status, std::move(body), unread};
}

inline const std::vector<RawAnswer>& raw_answers() {
  static const std::vector<RawAnswer> answers = {
      raw("ok with a body", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nX-A: b\r\n\r\n", R"({"ok":1})", 200,
          R"({"ok":1})"),
      raw("refusal with a body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 16\r\n\r\n",
          R"({"error":"nope"})", 500, R"({"error":"nope"})"),
      raw("chunked refusal", "HTTP/1.1 503 X\r\nTransfer-Encoding: chunked\r\n\r\n",
          "6\r\n{\"erro\r\na\r\nr\":\"busy\"}\r\n0\r\n\r\n", 503, R"({"error":"busy"})",
          1),  // the last byte of the blank line after the last chunk
      raw("refusal after an interim head",
          "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n", "no", 404,
          "no"),
  };
  return answers;
}

inline bool wants_error_body(long status) {
  return status < 200 || status > 299;
}

}  // namespace testsupport
