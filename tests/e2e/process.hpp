#pragma once

// Runs a built program with its standard error captured, for end-to-end tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

extern char** environ;

namespace testing_support {

class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        std::scoped_lock lock(mutex_);
        if (n <= 0) {
          eof_ = true;
          changed_.notify_all();
          break;
        }
        out_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  bool Started() const { return pid_ > 0; }

  // Waits until standard error holds `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return out_.find(text) != std::string::npos || eof_;
    }) && out_.find(text) != std::string::npos;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when the process is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::string Output() {
    std::scoped_lock lock(mutex_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool eof_ = false;
};

// Starts `path`, waits for `ready` on its standard error, stops it with SIGTERM and returns what
// it wrote; the exit status goes to `status`.
inline std::string StartAndStop(const std::string& path, const std::vector<std::string>& args,
                                const std::string& ready, std::optional<int>* status = nullptr) {
  Process p(path, args);
  p.WaitFor(ready);
  p.Signal(SIGTERM);
  const auto st = p.Wait();
  if (status != nullptr) *status = st;
  return p.Output();
}

// A temporary file holding `contents`, removed when this goes.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& contents) {
    path_ = "/tmp/" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// One row of a program's flag and configuration table. "PORT" and "FILEPORT" in the arguments,
// the configuration and the wanted texts stand for two free ports.
struct ConfigCase {
  const char* name;
  std::vector<std::string> args;
  const char* config;             // null: no configuration file
  std::vector<std::string> want;  // texts the program's standard error must hold
};

// Runs `path` once per row with `prefix` and the row's arguments (and the row's configuration in a
// file passed with -c), stops it once its start-up line shows `ready`, and checks the wanted
// texts; `secret`, when given, must never appear.
inline void ExpectConfigTable(const std::string& path, const std::vector<ConfigCase>& cases,
                              const std::string& ready, const std::vector<std::string>& prefix = {},
                              const std::string& secret = "") {
  const uint16_t ports[2] = {FreePort(), FreePort()};
  auto fill = [&](std::string text) {
    text = std::regex_replace(text, std::regex("FILEPORT"), std::to_string(ports[1]));
    return std::regex_replace(text, std::regex("PORT"), std::to_string(ports[0]));
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : prefix)
      args.push_back(fill(a));
    for (const std::string& a : c.args)
      args.push_back(fill(a));
    std::optional<TempFile> file;
    if (c.config != nullptr) {
      file.emplace("config", fill(c.config));
      args.push_back("-c");
      args.push_back(file->Path());
    }
    std::optional<int> status;
    const std::string out = StartAndStop(path, args, ready, &status);
    EXPECT_EQ(status, 0) << out;
    for (const std::string& want : c.want) {
      EXPECT_NE(out.find(fill(want)), std::string::npos) << fill(want) << "\n" << out;
    }
    if (!secret.empty()) {
      EXPECT_EQ(out.find(secret), std::string::npos);
    }
  }
}

}  // namespace testing_support
