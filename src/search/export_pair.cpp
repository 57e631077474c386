#include "search/export_pair.h"

#include <cerrno>

#include "platform/platform.h"

namespace search {

namespace {

const std::string kNpyMagic("\x93NUMPY", 6);

// Where a target given by the user is written: through a link of the user's own, to a file
// that is absent or regular; "" with the reason otherwise.
std::string targetOf(const std::string& name, const std::string& magic, std::string& error)
{
    if (!platform::mayFollowLink(name, error)) return {};
    const std::string target = platform::followLinks(name);
    platform::FileStatus st;
    const int e = platform::fileStatus(target, st, false);
    if (e == ENOENT) return target;
    if (e) return error = platform::errorText(e), std::string();
    if (st.type != platform::FileType::Regular) return error = "not a regular file", std::string();
    if (magic.empty()) return target;
    platform::InputFile file;
    std::string head(magic.size(), '\0');
    if (!file.open(target) || file.readAt(&head[0], head.size(), 0) != (long long)head.size() || head != magic)
        return error = "exists and is not a NumPy file", std::string();
    return target;
}

}  // namespace

bool ExportPair::begin(const std::string& npyName, const std::string& txtName, std::string& path, std::string& error)
{
    npyName_ = targetOf(npyName, kNpyMagic, error);
    if (npyName_.empty()) return path = npyName, false;
    txtName_ = targetOf(txtName, "", error);
    if (txtName_.empty()) return path = txtName, false;
    platform::removeLeftTemporaries(npyName_, kNpyMagic);
    platform::removeLeftTemporaries(txtName_, "");
    if (!npy_.create(npyName_, error)) return path = npyName, false;
    if (!txt_.create(txtName_, error)) return path = txtName, false;
    return true;
}

bool ExportPair::commit(std::string& path, std::string& error, std::string& note)
{
    note.clear();
    if (!npy_.finish(error)) return path = npyName_, false;
    if (!txt_.finish(error)) return path = txtName_, false;
    const std::string dir = platform::directoryOf(npyName_);
    // Without the old names, an interrupted export can leave the new array alone, never
    // beside names that do not belong to it.
    const int removed = platform::removeFile(txtName_);
    if (removed && removed != ENOENT) return path = txtName_, error = "cannot replace it: " + platform::errorText(removed), false;
    int unsynced = platform::syncDirectory(platform::directoryOf(txtName_));
    if (!npy_.install(error, false)) return path = npyName_, false;
    if (!txt_.install(error, false)) return path = txtName_, false;
    if (const int e = platform::syncDirectory(dir)) unsynced = e;
    if (platform::directoryOf(txtName_) != dir)
        if (const int e = platform::syncDirectory(platform::directoryOf(txtName_))) unsynced = e;
    if (unsynced)
        note = "the directory could not be synced (" + platform::errorText(unsynced) + "): the new files may not last a crash";
    return true;
}

}  // namespace search
