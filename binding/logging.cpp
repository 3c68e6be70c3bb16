// cy_set_logging_config: the line pattern and level of the engine's logger.

#include "binding.hpp"
#include "solvers/tape_lock.hpp"
#include "util/logging.hpp"

using namespace cy;

namespace {
const int set_logging_config_function = module_function(
    "cy_set_logging_config", {"severity"}, [](const ExactStr& severity) {
      // The engine writes its lines under the tape lock (threads.hpp).
      const tape_lock::Hold hold;
      set_logging_config(severity.bytes);
    });
}  // namespace
