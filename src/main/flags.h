// The command line.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace zelk::startup {

// The usage text written to standard error for -help, -h and bad flags.
std::string UsageText(const std::string& programPath);

enum class FlagOutcome { Run, PrintVersion, PrintHelp, Error };

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::Run;
  config::FlagParams params;
  std::string message;  // the parser's message for Error
  bool withUsage = true;  // print the usage text after the message
};

// Parses the arguments after the program path and fills the root with the
// working directory when it is not given (an unreadable working directory is
// an Error with "can not get pwd").
FlagParse GetConfigFromFlag(const std::vector<std::string>& args);

}  // namespace zelk::startup
