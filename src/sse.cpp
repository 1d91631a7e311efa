#include "src/sse.h"

#include <cstdint>
#include <cstring>

namespace {

// Appends `in` decoded as UTF-8: each ill-formed sequence becomes one U+FFFD per maximal subpart (the
// WHATWG decoder's replacement). Runs of valid bytes are copied as they are.
void append_utf8(std::string& out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the valid bytes not yet copied
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      std::uint64_t word;
      if (i + 8 <= n && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ULL) == 0)) {
        i += 8;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    }
    std::size_t k = 1;
    bool valid = need > 0;
    for (; valid && k <= need; ++k) {
      if (i + k >= n || s[i + k] < lo || s[i + k] > hi) {
        valid = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
    }
    if (valid) {
      i += need + 1;
      continue;
    }
    // The lead byte and the continuation bytes that fitted form the subpart; the byte that broke
    // the sequence starts afresh.
    out.append(reinterpret_cast<const char*>(s + run), i - run);
    out.append("\xEF\xBF\xBD");
    i += k;
    run = i;
  }
  out.append(reinterpret_cast<const char*>(s + run), n - run);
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
        append_utf8(data, value);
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
    append_utf8(event.event, name);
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
    const void* hit = std::memchr(p + pos, '\n', n - pos);
    if (hit == nullptr) {
      pos = n;
      break;
    }
    const std::size_t i = static_cast<const char*>(hit) - p;
    if (i + 1 == n) {  // the byte after it has not arrived yet
      pos = i;
      break;
    }
    if (p[i + 1] != '\n') {
      pos = i + 1;
      continue;
    }
    if (i - start > kMaxPending) {
      overflowed_ = true;
      return start;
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
  if (size > kMaxPending) overflowed_ = true;
}

std::vector<SseEvent> SseDecoder::feed(std::string_view chunk) {
  std::vector<SseEvent> events;
  if (overflowed_) return events;
  if (pending_.empty() && std::memchr(chunk.data(), '\r', chunk.size()) == nullptr) {
    // Nothing pending and nothing to drop: cut the blocks straight out of the chunk.
    scanned_ = 0;
    const std::size_t used = cut_blocks(chunk, events);
    if (!overflowed_) {
      pending_.assign(chunk.substr(used));
      scanned_ -= used;
    }
  } else {
    std::size_t from = 0;
    while (from < chunk.size()) {
      const void* cr = std::memchr(chunk.data() + from, '\r', chunk.size() - from);
      const std::size_t to = cr ? static_cast<const char*>(cr) - chunk.data() : chunk.size();
      pending_.append(chunk.data() + from, to - from);
      from = to + 1;
    }
    const std::size_t used = cut_blocks(pending_, events);
    if (!overflowed_) {
      pending_.erase(0, used);
      scanned_ -= used;
    }
  }
  if (!overflowed_) check_pending();
  if (overflowed_) {
    pending_.clear();
    pending_.shrink_to_fit();
    scanned_ = 0;
  }
  return events;
}
