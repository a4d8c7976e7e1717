// credprime: seeds one authorization token into the kiln credential store.

#include <cstdio>

namespace {

constexpr char kUsage[] = "usage: credprime <auth_url> <repo_id> <identity> <token> [domains-csv]\n";

}  // namespace

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 5) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::fputs("Error: seeding is not built yet in this revision\n", stderr);
  return 1;
}
