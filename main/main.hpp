// The program's top: language from the environment, the table of every
// front end's commands and their dispatch, the usage text. Only realMain
// turns errors into exit codes. Option parsing lives in cli/flags.
#pragma once

#include <string>
#include <vector>

namespace kv {

// argv0 is the path the program was started by; args are the arguments after it.
int realMain(const std::string& argv0, const std::vector<std::string>& args);

// The usage text with PROG replaced by progName().
[[nodiscard]] std::string usageText();

}  // namespace kv
