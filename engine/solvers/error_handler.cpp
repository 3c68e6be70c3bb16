/*
 * Formats the differentiation library's error report (known source or not, optional message,
 * failed expression, line, file) into one text and logs it as a single error entry. A process-wide
 * count of open scopes, changed under the tape lock, creates the handler with the first scope and
 * deletes it with the last.
 */
#include "solvers/error_handler.hpp"

#include <spdlog/spdlog.h>
#include <string>

#include "solvers/tape_lock.hpp"
#include "util/ad_types.hpp"

void cppad_error_handler(bool known, int line, const char* file, const char* exp, const char* msg) {
  std::string text = known ? "Error from a known source:\n" : "Error from unknown source\n";
  // A null or empty message adds no line.
  if (msg != nullptr && *msg != '\0') text.append(msg).append("\n");
  text.append("Error detected by false result for\n");
  text.append("    ").append(exp != nullptr ? exp : "").append("\n");
  text.append("at line ").append(std::to_string(line)).append(" in the file \n");
  text.append("    ").append(file != nullptr ? file : "").append("\n");
  // A plain message: braces in the library's text are not format fields.
  spdlog::default_logger_raw()->log(spdlog::level::err, spdlog::string_view_t(text));
}

namespace {
// Live scopes of every thread; read and changed only under the tape lock.
long open_scopes = 0;
CppAD::ErrorHandler* installed = nullptr;
}  // namespace

ErrorHandlerScope::ErrorHandlerScope() {
  const tape_lock::Hold hold;
  // Later scopes only count, so one handler object exists at most.
  if (open_scopes++ == 0) installed = new CppAD::ErrorHandler(cppad_error_handler);
}

ErrorHandlerScope::~ErrorHandlerScope() {
  const tape_lock::Hold hold(tape_lock::uninterruptible);
  if (--open_scopes == 0) {
    delete installed;
    installed = nullptr;
  }
}
