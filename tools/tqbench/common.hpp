#pragma once

// Shared pieces of tqbench: running a program under test, reading its CPU time and memory,
// loopback sockets, and summaries of latencies.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tqbench {

using Clock = std::chrono::steady_clock;

// A program started by the benchmark and ended (SIGINT, then SIGKILL) when this goes.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// User plus system CPU seconds a process has used so far.
double CpuSeconds(pid_t pid);
// Resident memory of a process, in bytes.
int64_t RssBytes(pid_t pid);

// The directory of the running tqbench binary (the other programs are built next to it).
std::string BinDir();

// A port that was free a moment ago on every local address, for SOCK_STREAM or SOCK_DGRAM.
uint16_t FreePort(int type = SOCK_STREAM);

// Connects a blocking TCP socket to 127.0.0.1:port, retrying for up to `wait` while the program
// under test starts. Returns the descriptor or -1.
int ConnectTcp(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(5));

// Writes or reads exactly n bytes on a blocking socket; false on end of stream or an error.
bool WriteAll(int fd, const void* data, size_t n);
bool ReadAll(int fd, void* data, size_t n);

// Raises this process's open-file limit to the hard limit.
void RaiseFileLimit();

// p-th percentile (0..100) of `samples` in microseconds; sorts `samples`.
double PercentileUs(std::vector<double>& samples, double p);

// Reads a `--name=value` option, or `def`.
std::string Option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& def);
int64_t OptionInt(const std::vector<std::string>& args, const std::string& name, int64_t def);

// One measured transfer: wall time, CPU time of the relay process, its memory while it ran.
struct Stream {
  double seconds = 0;
  double cpu = 0;
  int64_t rssMin = 0;
  int64_t rssMax = 0;
  bool ok = false;
};

// Sends `bytes` of a repeating random pattern from `from` to `to`, checks every byte, and
// measures `relay`. With `slowMsPerMiB` above 0 the receiver pauses that long after each MiB.
Stream Transfer(int from, int to, int64_t bytes, pid_t relay, int slowMsPerMiB);

// Prints one line of a transfer's figures.
void Report(const char* name, const Stream& s, int64_t bytes);

// Runs the minimal blocking reference relay (the hidden refrelay mode) and measures the same
// transfer through it.
Stream MeasureReferenceRelay(int64_t bytes);

// Prints our transfer, the reference's, and their ratios.
void ReportAgainstReference(const char* name, const Stream& ours, const Stream& reference,
                            int64_t bytes);

// Reads one control frame (2-byte length, payload); false on a short stream.
bool ReadControlFrame(int fd);

// A signed control-channel session-init frame, as a client sends it.
std::string ControlInitFrame(const std::string& id, const std::string& otherId, int role);

}  // namespace tqbench
