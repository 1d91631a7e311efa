// A program that writes the arguments it was started with, one a line, to "started" beside itself
// (through a temporary file, so a reader never sees half of it). The update tests install it as the
// new program and read what its relaunch was given.

#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  {
    std::ofstream out(dir / "started.tmp", std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  std::filesystem::rename(dir / "started.tmp", dir / "started");
  return 0;
}
