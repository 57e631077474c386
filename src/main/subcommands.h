#pragma once
#include <string>
#include <vector>

// The subcommands of cedd-search. Each takes the arguments after its name and returns the
// exit status: 0 done, 1 done but some inputs failed (each reported), 2 usage or a run error
// (nothing changed). Each is listed in the table of src/main/cedd_search.cpp with its usage.
using SubcommandArgs = std::vector<std::string>;

int indexCommand(const SubcommandArgs& args);    // src/collection/commands.cpp
int importCommand(const SubcommandArgs& args);   // src/collection/commands.cpp
int verifyCommand(const SubcommandArgs& args);   // src/collection/commands.cpp
int mergeCommand(const SubcommandArgs& args);    // src/collection/merge_command.cpp
// query, duplicates and export are search::runQuery and so on (src/search/commands.h).

// Reports a usage error of the named subcommand and returns 2.
int usageError(const std::string& name, const std::string& problem);

// Takes arg when it is no option: an operand (everything after "--", "-" for standard input,
// any word not starting with '-') goes to operands, and "--" ends the options. False: arg is
// an option, for the caller to read.
bool takeOperand(const std::string& arg, bool& optionsEnded, std::vector<std::string>& operands);
