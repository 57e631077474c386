/*
 * Joins the escaped path and the reason, unescaped, and passes them to line().
 */
#include "collection/reporter.h"

#include "console/console.h"

namespace collection {

void Reporter::about(const std::string& path, const std::string& reason)
{
    line(console::escapeName(path) + ": " + reason);
}

}  // namespace collection
