#pragma once

#include <string>
#include <vector>

namespace tqbench {

// Each mode prints its figures to standard output and returns the process's exit status.
int RunRelay(const std::vector<std::string>& args);
int RunWaiting(const std::vector<std::string>& args);
int RunPairing(const std::vector<std::string>& args);
int RunFile(const std::vector<std::string>& args);
int RunAudio(const std::vector<std::string>& args);
// The minimal blocking relay that the relay modes measure against (a hidden mode).
int RunRefRelay(const std::vector<std::string>& args);

}  // namespace tqbench
