// The least a seed must do on disk, with nothing else: two durable file
// replacements in one folder (write a temporary file, flush it, rename it
// over the old one, flush the folder), one of 36 bytes as the key record and
// one of 204 bytes as a one-remote token map. run.sh times it beside the
// seed, so that the part of a seed's time that is the disk's shows apart.
//
//   durable_floor <folder> [map]
//
// Given a map file, it first reads that file whole, then writes a map of the
// same size in place of the 204 bytes: the floor of a seed into a large map,
// which must read the map before it can write it back.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The size of the file at `path`, read whole in large blocks; -1 on failure.
long read_whole(const char* path) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  static char buffer[1 << 16];
  long total = 0;
  for (;;) {
    const ssize_t count = ::read(file, buffer, sizeof buffer);
    if (count < 0) {
      total = -1;
      break;
    }
    if (count == 0) break;
    total += count;
  }
  ::close(file);
  return total;
}

bool replace_durably(const std::string& folder, const std::string& name, std::size_t size) {
  const std::string path = folder + "/" + name;
  const std::string temporary = path + ".tmp";
  const std::string content(size, 'x');
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const bool written =
      ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fsync(file) == 0;
  ::close(file);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) return false;
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  const bool flushed = ::fsync(directory) == 0;
  ::close(directory);
  return flushed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: durable_floor <folder> [map]\n", stderr);
    return 2;
  }
  long map_size = 204;
  if (argc == 3) {
    map_size = read_whole(argv[2]);
    if (map_size < 0) return 1;
  }
  const bool done = replace_durably(argv[1], "key", 36) &&
                    replace_durably(argv[1], "map", static_cast<std::size_t>(map_size));
  return done ? 0 : 1;
}
