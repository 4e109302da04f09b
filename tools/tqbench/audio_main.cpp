// The audio mode of tqbench as a program of its own: tqbench_audio [--option=value...]

#include <string>
#include <vector>

namespace tqbench {
int RunAudio(const std::vector<std::string>& args);
}

int main(int argc, char** argv) {
  return tqbench::RunAudio(std::vector<std::string>(argv + 1, argv + argc));
}
