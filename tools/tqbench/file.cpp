// file: one transfer through the file relay against the minimal blocking relay, and the relay's
// memory while a slow receiver holds the sender back.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proto/data.hpp"
#include "proto/sign.hpp"
#include "tools/tqbench/common.hpp"
#include "tools/tqbench/modes.hpp"

namespace tqbench {

namespace {

std::string DataInitFrame(const std::string& id, const std::string& otherId, int role) {
  proto::TQDataSessionInitMsg m;
  m.Id = id;
  m.OtherId = otherId;
  m.Role = role;
  m.OS = "linux";
  m.Version = 3;
  m.Sign = m.MakeSign(proto::DataSignKey);
  return proto::EncodeDataSessionInitMsg(m).value();
}

bool ReadDataFrame(int fd) {
  char h[6];
  if (!ReadAll(fd, h, sizeof(h))) return false;
  auto len = proto::DecodeDataMessageLength(h);
  if (!len) return false;
  std::string payload(*len, '\0');
  return ReadAll(fd, payload.data(), payload.size());
}

// Pairs two data connections through the relay; false when it does not answer.
bool PairData(uint16_t port, const std::string& tag, int* a, int* b) {
  *a = ConnectTcp(port);
  if (*a < 0) return false;
  const std::string ia = DataInitFrame(tag + "A", tag + "B", 0);
  WriteAll(*a, ia.data(), ia.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  *b = ConnectTcp(port);
  const std::string ib = DataInitFrame(tag + "B", tag + "A", 1);
  WriteAll(*b, ib.data(), ib.size());
  return ReadDataFrame(*a) && ReadDataFrame(*b);
}

}  // namespace

int RunFile(const std::vector<std::string>& args) {
  const int64_t bytes = OptionInt(args, "bytes", int64_t{1} << 30);
  const int64_t slowBytes = OptionInt(args, "slow-bytes", int64_t{48} << 20);
  std::printf("file: %lld MiB through one transfer, then %lld MiB to a slow receiver\n",
              static_cast<long long>(bytes >> 20), static_cast<long long>(slowBytes >> 20));

  const uint16_t port = FreePort();
  Child relay(BinDir() + "/fileRelay", {"-p", std::to_string(port), "-s", "0"});
  int a = -1;
  int b = -1;
  if (!PairData(port, "bench", &a, &b)) {
    std::fprintf(stderr, "the file relay did not pair\n");
    return 1;
  }
  const Stream ours = Transfer(a, b, bytes, relay.Pid(), 0);
  ::close(a);
  ::close(b);

  // A receiver that reads 1 MiB every 20 ms: the sender must be held back by flow control,
  // not by memory piling up in the relay.
  if (!PairData(port, "slow", &a, &b)) return 1;
  const Stream slow = Transfer(a, b, slowBytes, relay.Pid(), 20);
  ::close(a);
  ::close(b);

  const Stream reference = MeasureReferenceRelay(bytes);
  ReportAgainstReference("file relay", ours, reference, bytes);
  std::printf(
      "  relay RSS during the fast transfer %.1f-%.1f MB, during the slow one %.1f-%.1f MB "
      "(%.1f MB/s)\n",
      ours.rssMin / 1048576.0, ours.rssMax / 1048576.0, slow.rssMin / 1048576.0,
      slow.rssMax / 1048576.0, static_cast<double>(slowBytes) / 1048576.0 / slow.seconds);
  return ours.ok && reference.ok && slow.ok ? 0 : 1;
}

}  // namespace tqbench
