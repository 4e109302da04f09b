/*
 * Runs engine tasks so that Stop can wait for them, logging any task that ends with an exception.
 */
#include "utils/engine.hpp"

#include <exception>

namespace utils {

void SpawnEngineTask(const asio::any_io_executor& ex, asio::awaitable<void> task,
                     platform::WaitGroup& exitWg) {
  // Added before the spawn, so Done can never run before its Add.
  exitWg.Add();
  asio::co_spawn(ex, std::move(task), [&exitWg](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        platform::Log("Engine task failed error: {}", ex.what());
      }
    }
    exitWg.Done();
  });
}

}  // namespace utils
