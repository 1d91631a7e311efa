// Writes the seeds that are built rather than kept: the messages of the binary formats, made by their own
// encoders from the tests' fixtures, into DIR/seeds/<target>; and inputs too large to keep in the tree or
// to fuzz from (a few MiB each: mutating them is slow), which only the run over the seeds replays, into
// DIR/large/<target>. The URL seeds are the inputs of the URL conformance data the tests read.
// Usage: make_seeds DIR SOURCE_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/os/instance.h"
#include "platform/webview/protocol.h"
#include "src/sse.h"
#include "tests/support/webview_messages.h"

namespace fs = std::filesystem;
namespace protocol = platform::webview::protocol;

namespace {

fs::path root;

void write_to(const char* kind, const std::string& target, const std::string& name,
              const std::string& bytes) {
  fs::path folder = root / kind / target;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

void write(const std::string& target, const std::string& name, const std::string& bytes) {
  write_to("seeds", target, name, bytes);
}

void write_large(const std::string& target, const std::string& name, const std::string& bytes) {
  write_to("large", target, name, bytes);
}

// The stream targets read their first byte as the seed of the cut lengths.
std::string stream_seed(const std::string& stream) {
  return std::string(1, '\x05') + stream;
}

// A frame around any body, as the encoder would frame a message.
std::string frame(const std::string& body) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  return out + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds DIR SOURCE_DIR\n");
    return 2;
  }
  root = argv[1];

  std::ifstream url_cases(fs::path(argv[2]) / "tests/data/url/urltestdata.json");
  auto cases = nlohmann::json::parse(url_cases, nullptr, /*allow_exceptions=*/false);
  if (!cases.is_array()) {
    std::fprintf(stderr, "make_seeds: cannot read tests/data/url/urltestdata.json\n");
    return 1;
  }
  std::set<std::string> inputs;
  for (const auto& c : cases) {
    if (c.is_object() && c.contains("input") && c["input"].is_string())
      inputs.insert(c["input"].get<std::string>());
  }
  int n = 0;
  for (const auto& input : inputs) write("url_fuzz", "conformance_" + std::to_string(n++), input);

  std::string all;
  for (const auto& [name, message] : protocol::samples::every_message()) {
    write("webview_protocol_fuzz", name, stream_seed(protocol::encode(message)));
    all += protocol::encode(message);
  }
  write("webview_protocol_fuzz", "EveryMessage", stream_seed(all));
  // A frame the reader refuses after one it reads.
  write("webview_protocol_fuzz", "QuitThenNotJson",
        stream_seed(protocol::encode(protocol::Quit{}) + frame("{]}")));
  // A reply nested far deeper than the reader takes: refused, not recursed into.
  write_large("webview_protocol_fuzz", "ReplyNestedAHundredThousandDeep",
              stream_seed(protocol::encode(protocol::Reply{1, protocol::Answer{}}) +
                          frame(R"({"type":"reply","id":1,"ok":true,"value":)" + std::string(100000, '[') +
                                std::string(100000, ']') + "}")));
  // Past 1 MiB, where the reader drops what it has read, with a frame larger than one.
  std::string large;
  while (large.size() < (std::size_t{3} << 19)) {
    large += protocol::encode(protocol::PageCall{7, "main", "c", std::string(100000, 'a'), "p"});
  }
  large += protocol::encode(protocol::CallAnswer{8, true, std::string((std::size_t{1} << 20) + 1, 'z')});
  write_large("webview_protocol_fuzz", "PastAMebibyte", stream_seed(large));

  using platform::os::Launch;
  write("launch_fuzz", "NoArguments", platform::os::encode_launch(Launch{{}, ""}));
  write("launch_fuzz", "Hidden", platform::os::encode_launch(Launch{{"--hidden"}, "/home/a"}));
  write("launch_fuzz", "OddTexts",
        platform::os::encode_launch(
            Launch{{"", "a b", std::string("nul\0byte", 8), "\xff\xfe not UTF-8"}, "C:\\w\xc3\xb6rk"}));

  // A block just past the decoder's bound: the stream overflows, and what follows is dropped.
  write_large(
      "sse_fuzz", "PastTheBound",
      stream_seed("data: " + std::string(tessel::SseDecoder::kMaxPending - 5, 'x') + "\n\ndata: y\n\n"));
  return 0;
}
