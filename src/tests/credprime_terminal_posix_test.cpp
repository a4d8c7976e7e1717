// The token typed at a terminal: credprime on a pseudo-terminal asks
// "Token: " on standard error, reads the answer without echoing it, and puts
// the terminal's echo back, also when a signal ends it while it waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/credprime_fixture.hpp"

namespace kiln_credprime_testing {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal whose far end is a credprime child's standard input;
// its standard error is a pipe.
class TerminalChild {
 public:
  TerminalChild(const std::filesystem::path& store, std::vector<std::string> arguments) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const std::string slave_name = ::ptsname(master_);
    int err_pipe[2];
    EXPECT_EQ(::pipe(err_pipe), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0) ::_exit(120);
      ::dup2(slave, STDIN_FILENO);
      ::dup2(slave, STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::close(err_pipe[0]);
      ::setenv("KILN_AUTH_PATH", store.c_str(), 1);
      ::setenv("KILN_AUTH_STORE", "fallback", 1);
      std::vector<char*> argv{const_cast<char*>(CREDPRIME_PATH)};
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(CREDPRIME_PATH, argv.data());
      ::_exit(121);
    }
    ::close(err_pipe[1]);
    err_ = err_pipe[0];
  }
  ~TerminalChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (err_ >= 0) ::close(err_);
  }

  // Standard error until it holds `text`, for 10 s at the most.
  std::string read_err_until(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (err_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      read_some(err_, 100ms, err_text_);
    }
    return err_text_;
  }

  // Whether the terminal echoes, as the child set it.
  bool echoes() const {
    struct termios settings {};
    EXPECT_EQ(::tcgetattr(master_, &settings), 0);
    return (settings.c_lflag & ECHO) != 0;
  }

  // What the terminal showed: everything the far end wrote or echoed.
  std::string screen() {
    std::string shown;
    while (read_some(master_, 200ms, shown)) {
    }
    return shown;
  }

  void type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The wait status, within 20 s.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "credprime did not end";
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  // Appends what `fd` has within `wait`; false when it has nothing (or ended).
  static bool read_some(int fd, std::chrono::milliseconds wait, std::string& out) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[256];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  int master_ = -1;
  int err_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string err_text_;
};

class CredprimeTerminalTest : public CredprimePosixTest {};

TEST_F(CredprimeTerminalTest, AsksForTheTokenAndNeitherEchoesNorKeepsEchoOff) {
  TerminalChild child(base_.path(), {"svc://h", "r", "u", "-"});
  EXPECT_EQ(child.read_err_until("Token: "), "Token: ");
  ASSERT_TRUE(kiln_testing::eventually([&] { return !child.echoes(); }));
  child.type("typed secret\n");
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child.read_err_until("for u\n"), "Token: \nseeded authz token under 'svc://h/r' for u\n");
  EXPECT_EQ(child.screen().find("typed secret"), std::string::npos);
  EXPECT_TRUE(child.echoes());
  EXPECT_EQ(open(stored_map().remotes[0].token[0].token).first, "typed secret");
}

TEST_F(CredprimeTerminalTest, EchoComesBackWhenASignalEndsTheWait) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    TerminalChild child(base_.path(), {"svc://h", "r", "u", "-"});
    child.read_err_until("Token: ");
    ASSERT_TRUE(kiln_testing::eventually([&] { return !child.echoes(); }));
    ::kill(child.pid(), signal_number);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(child.echoes());
    EXPECT_FALSE(std::filesystem::exists(token_map()));
  }
}

}  // namespace
}  // namespace kiln_credprime_testing
