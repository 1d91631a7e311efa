#include "src/sse.h"

#include <cstdint>
#include <cstring>

#include "platform/formats/utf8.h"

namespace tessel {

namespace {

constexpr std::size_t kShortScan = 16;  // below this a plain loop beats a call to memchr

inline const char* find_byte(const char* p, const char* end, char c) {
  if (end - p < static_cast<std::ptrdiff_t>(kShortScan)) {
    for (; p < end; ++p) {
      if (*p == c) return p;
    }
    return nullptr;
  }
  return static_cast<const char*>(std::memchr(p, c, end - p));
}

// One complete block (the text before its blank line) into at most one event.
void parse_block(std::string_view block, std::vector<SseEvent>& events) {
  std::string_view name;
  bool named = false;
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = block.find('\n', pos);
    const std::string_view line = block.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!line.empty() && line.front() != ':') {
      const std::size_t colon = line.find(':');
      const std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "data") {
        if (has_data) data.push_back('\n');
        platform::utf8::append_replacing_invalid(data, value);
        has_data = true;
      } else if (field == "event") {
        name = value;
        named = true;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (!has_data) return;
  SseEvent& event = events.emplace_back();
  if (named) {
    platform::utf8::append_replacing_invalid(event.event, name);
  } else {
    event.event = "message";
  }
  event.data = std::move(data);
}

}  // namespace

std::size_t SseDecoder::cut_blocks(std::string_view data, std::vector<SseEvent>& events) {
  const char* p = data.data();
  const std::size_t n = data.size();
  std::size_t start = 0;
  std::size_t pos = scanned_;
  while (pos < n) {
    const char* hit = find_byte(p + pos, p + n, '\n');
    if (hit == nullptr) {
      pos = n;
      break;
    }
    const std::size_t i = hit - p;
    if (i + 1 == n) {  // the byte after it has not arrived yet
      pos = i;
      break;
    }
    if (p[i + 1] != '\n') {
      pos = i + 1;
      continue;
    }
    if (i - start > kMaxPending) {
      overflow();
      return 0;
    }
    parse_block(data.substr(start, i - start), events);
    start = pos = i + 2;
  }
  scanned_ = pos;
  return start;
}

void SseDecoder::check_pending() {
  std::size_t size = pending_.size();
  if (size > 0 && pending_.back() == '\n') --size;  // may yet be the first half of the blank line
  if (size > kMaxPending) overflow();
}

void SseDecoder::overflow() {
  overflowed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  scanned_ = 0;
}

std::vector<SseEvent> SseDecoder::feed_chunk(std::string_view chunk) {
  std::vector<SseEvent> events;
  if (overflowed_) return events;
  const char* end = chunk.data() + chunk.size();
  if (pending_.empty() && find_byte(chunk.data(), end, '\r') == nullptr) {
    // Nothing pending and nothing to drop: cut the blocks straight out of the chunk.
    scanned_ = 0;
    const std::size_t used = cut_blocks(chunk, events);
    if (!overflowed_) {
      pending_.assign(chunk.begin() + used, chunk.end());
      scanned_ -= used;
    }
  } else if (chunk.size() < kShortScan) {
    // Small chunks, down to single bytes, byte by byte: no call per byte beyond this one.
    bool line_feed = false;
    for (const char c : chunk) {
      if (c == '\r') continue;
      line_feed |= c == '\n';
      pending_.push_back(c);
    }
    if (!line_feed) {
      // No new line feed, so no new blank line; a line feed already at the end still waits.
      scanned_ = !pending_.empty() && pending_.back() == '\n' ? pending_.size() - 1 : pending_.size();
    } else if (const std::size_t used = cut_blocks(pending_view(), events); !overflowed_ && used > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + used);
      scanned_ -= used;
    }
  } else {
    for (const char* from = chunk.data(); from < end;) {
      const char* cr = find_byte(from, end, '\r');
      const char* to = cr ? cr : end;
      pending_.insert(pending_.end(), from, to);
      from = to + 1;
    }
    const std::size_t used = cut_blocks(pending_view(), events);
    if (!overflowed_ && used > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + used);
      scanned_ -= used;
    }
  }
  if (!overflowed_) check_pending();
  return events;
}

}  // namespace tessel
