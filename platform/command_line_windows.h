// Windows command lines, shared by the product's RunProgram and the tests'
// process runner: CreateProcess takes one line, which the started program's
// C runtime splits back into arguments.
// Threads: any. Failures: none.
#pragma once

#include <string>

namespace inetproxy::platform {

// Appends one argument as that split reads it back: bare when it holds no
// blank, tab or quote, else quoted with its quotes and the backslashes
// before them escaped.
void AppendQuotedArgument(const std::string& argument, std::string* line);

}  // namespace inetproxy::platform
