#pragma once
#include <optional>
#include <string>
#include <vector>

// The directory search of the image discovery: the entries of dir (the working directory when
// empty) whose names match "*.bmp" without regard to case, of every kind (a directory named
// x.bmp is listed too), in the platform's fixed order (byte order on POSIX, NTFS order on
// Windows) so that runs are reproducible whatever the locale. nullopt when dir cannot be searched,
// with the system's reason in *reason when given.
// A name with a line end cannot stand in the descriptor file: it is left out, and reported on
// standard error when reportSkipped is set.
std::optional<std::vector<std::string>> findBmpEntries(const std::string& dir, bool reportSkipped,
                                                       std::string* reason = nullptr);

// True for names the search matches.
bool matchesBmpPattern(const std::string& name);
